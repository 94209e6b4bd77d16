// The store's side of the attachment cache: the cache lives beside the database and is keyed
// from the database key, and message rows say which cached files are still needed.
#include <chrono>
#include <set>

#include "core/attachments/downloads.hpp"
#include "core/attachments/file_cache.hpp"
#include "core/attachments/safe_name.hpp"
#include <fmt/format.h>

#include "core/store/mail_sql.hpp"
#include "core/store/store.hpp"

namespace velmora {
namespace {

// Keeps attachment bytes in an on-disk cache and ties them to message rows. Each operation builds
// its own FileCache from the store's folder and a copy of its file key, so no cache object is
// shared between calls. Saving yields a string result, and the "hash" in a message's attachments
// JSON is what later reads the content back and protects it from cleaning. Exporting goes from
// message row to attachment list to cached content to a file in the chosen folder.
FileCache cacheOf(const Store& store) {
  return FileCache(store.files().string(), std::vector<std::uint8_t>(store.fileKey().begin(), store.fileKey().end()));
}

}  // namespace

Result<std::string> Store::saveFile(std::string_view bytes) { return cacheOf(*this).save(bytes); }

Result<std::vector<std::string>> Store::saveFiles(const std::vector<std::string_view>& contents) {
  constexpr std::size_t kFileWriters = 4;
  return cacheOf(*this).saveAll(contents, kFileWriters);
}

Result<std::string> Store::File(std::string_view name) { return cacheOf(*this).read(name); }

Status Store::CleanFiles() {
  // Taken before the references are read, so the time given to clean is not later than that
  // reading.
  auto now = std::chrono::system_clock::now();
  std::set<std::string> referenced;
  {
    auto conn = writer();
    auto ok = mailsql::eachRow(conn->query("SELECT attachments FROM messages WHERE attachments != '[]'"),
                               [&](sql::Stmt& row) {
                                 auto list = nlohmann::json::parse(row.text(0), nullptr, false);
                                 if (!list.is_array()) return;  // an unreadable list protects nothing
                                 for (const auto& a : list)
                                   if (a.is_object() && a.contains("hash") && a["hash"].is_string())
                                     referenced.insert(a["hash"].get<std::string>());
                               });
    // Stops before cleaning: a partly filled set would make files that are still needed look
    // unreferenced.
    if (!ok) return ok;
  }
  return cacheOf(*this).clean(referenced, now);
}

Result<std::vector<Attachment>> Store::attachments(const std::string& messageId) {
  std::optional<std::string> text;
  {
    auto conn = writer();
    auto row = conn->maybe<std::string>("SELECT attachments FROM messages WHERE id = ?", messageId);
    if (!row) return fail(row.error());
    text = std::move(*row);
  }
  if (!text) return fail(itemNotFound());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail(Error{fmt::format("attachments of {}: not valid JSON", messageId)});
  // Valid JSON of the wrong shape makes the conversion throw; the catch turns that into an error
  // Result.
  try {
    return j.get<std::vector<Attachment>>();
  } catch (const std::exception& e) {
    return fail(Error{fmt::format("attachments of {}: {}", messageId, e.what())});
  }
}

Result<std::string> Store::SaveAttachment(const std::string& messageId, std::int64_t index, const std::string& folder) {
  auto list = attachments(messageId);
  if (!list) return fail(list.error());
  // Tested while still signed, since -1 cast to size_t would become a huge index. A list of two
  // accepts 0 and 1.
  if (index < 0 || index >= static_cast<std::int64_t>(list->size())) return fail(itemNotFound());
  const Attachment& a = (*list)[static_cast<std::size_t>(index)];
  if (a.Hash.empty()) return fail(itemNotFound());
  auto content = File(a.Hash);
  if (!content) return fail(content.error());
  return writeUniqueFile(folder, safeName(a.Name), *content);
}

}  // namespace velmora
