#include <filesystem>

#include "core/store/store.hpp"
#include "core/store/store_connect.hpp"
#include "core/store/store_files.hpp"
#include "core/store/xts_vfs.hpp"

namespace velmora {

Result<std::unique_ptr<Store>> OpenEncryptedStore(const std::string& path, std::span<const unsigned char> key,
                                                  FileKeyFn deriveFileKey) {
  if (key.size() != 64) return fail(Error{"a 64-byte storage key is required"});
  if (!xts::registerVfs()) return fail(Error{"the encrypting page store could not be registered"});

  std::filesystem::path dbPath(path);
  std::string dir = dbPath.parent_path().string();
  if (dir.empty()) dir.assign(1, '.');
  if (auto r = storefiles::privateDirectory(dir); !r) return fail(r.error());
  if (auto r = storefiles::checkDatabaseFiles(path); !r) return fail(r.error());
  if (auto r = storefiles::refuseCutShort(path, xts::kPageSize); !r) return fail(r.error());
  if (auto r = storefiles::createDatabaseFile(path); !r) return fail(r.error());
  std::string uri = storefiles::databaseUri(path);

  auto writer = storeconn::openWriter(uri, key);
  if (!writer) return fail(writer.error());

  std::unique_ptr<Store> store(new Store());
  store->db_ = std::move(*writer);
  store->files_ = std::filesystem::path(dir) / "attachments";
  if (deriveFileKey) store->fileKey_ = deriveFileKey(key);

  if (auto r = store->migrateTo(kSchemaVersion); !r) {
    store->close();
    return fail(r.error());
  }
  if (auto r = storeconn::trackLostCopies(store->db_); !r) {
    store->close();
    return fail(r.error());
  }
  // The database file is not opened again here: closing any descriptor of it would drop every
  // lock this process holds on it, and another process closing the store would then take the
  // write-ahead log away from under the writer. Its mode was set before SQLite opened it, and
  // the companions SQLite creates take the database's mode.
  auto reader = storeconn::openReader(uri, key);
  if (!reader) {
    store->close();
    return fail(reader.error());
  }
  store->reader_ = std::move(*reader);
  return store;
}

}  // namespace velmora
