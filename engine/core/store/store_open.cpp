#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/store/store.hpp"
#include "core/store/store_connect.hpp"
#include "core/store/store_files.hpp"
#include "core/store/xts_vfs.hpp"

namespace velmora {
namespace {

// A new store is made under a passing name and takes its own only once SQLite has written its
// first page, so a process killed while making it (or a disk that fills up then) never leaves an
// empty file at the store's name, which every later start would refuse as a store that lost its
// contents. What a later start finds under the passing name never held anything; it is made again.
Status createIfMissing(const std::string& path, std::span<const unsigned char> key) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(Error{fmt::format("stat {}: {}", path, std::strerror(errno))});

  std::string building = path + "-new";
  if (auto r = storefiles::removeDatabaseFiles(building); !r) return r;
  Status made = [&]() -> Status {
    if (auto r = storefiles::createDatabaseFile(building); !r) return r;
    // Switching the new database to its write-ahead log writes the first page; closing the only
    // connection folds the log into the file and removes it.
    auto writer = storeconn::openWriter(storefiles::databaseUri(building), key);
    if (!writer) return fail(writer.error());
    return {};
  }();
  if (made) {
    // Another process that made the store first keeps its own; this one is thrown away.
    if (auto placed = storefiles::moveIntoPlace(building, path); !placed) made = fail(placed.error());
  }
  if (auto r = storefiles::removeDatabaseFiles(building); !r && made) return r;
  return made;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenEncryptedStore(const std::string& path, std::span<const unsigned char> key,
                                                  FileKeyFn deriveFileKey) {
  if (key.size() != 64) return fail(Error{"a 64-byte storage key is required"});
  if (!xts::registerVfs()) return fail(Error{"the encrypting page store could not be registered"});

  std::filesystem::path dbPath(path);
  std::string dir = dbPath.parent_path().string();
  if (dir.empty()) dir.assign(1, '.');
  if (auto r = storefiles::privateDirectory(dir); !r) return fail(r.error());
  if (auto r = createIfMissing(path, key); !r) return fail(r.error());
  if (auto r = storefiles::checkDatabaseFiles(path); !r) return fail(r.error());
  if (auto r = storefiles::refuseCutShort(path, xts::kPageSize); !r) return fail(r.error());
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
  for (const auto& id : store->released_)
    if (auto r = store->db_.run("INSERT OR IGNORE INTO prune_candidates (message_id) VALUES (?)", id); !r) {
      store->close();
      return fail(r.error());
    }
  store->released_.clear();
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
