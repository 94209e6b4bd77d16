#pragma once
// Small fixtures shared by the store tests: private temporary directories, random keys, mail rows
// with marker text, byte searches over files, and databases left at an earlier schema version.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/schema.hpp"
#include "core/store/store.hpp"
#include "core/store/store_connect.hpp"
#include "core/store/store_files.hpp"
#include "core/store/xts_vfs.hpp"

namespace velmora::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string db() const { return (path / "data" / "velmora.db").string(); }
};

inline std::vector<unsigned char> randomKey() {
  std::vector<unsigned char> key(64);
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return key;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file under dir whose bytes contain needle.
inline std::vector<std::string> filesContaining(const std::filesystem::path& dir, const std::string& needle) {
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (readFile(e.path()).find(needle) != std::string::npos) hits.push_back(e.path().string());
  }
  return hits;
}

inline void ensureAccount(Tx& tx) {
  auto r = tx->run(
      "INSERT OR IGNORE INTO accounts (id, name, email, provider, color, position) "
      "VALUES ('acc-test', 'Test', 'me@example.com', 'imap', '#336699', 0)");
  ASSERT_TRUE(r) << r.error().text();
}

// One thread with one message and its full-text row, all carrying `marker`.
inline Status insertMail(Tx& tx, std::int64_t n, const std::string& marker, const std::string& filler = "") {
  if (auto r = tx->run("INSERT OR IGNORE INTO accounts (id, name, email, provider, color, position) "
                       "VALUES ('acc-test', 'Test', 'me@example.com', 'imap', '#336699', 0)");
      !r)
    return fail(r.error());
  std::string threadId = fmt::format("acc-test/t{}", n);
  std::string body = fmt::format("{} body {} {}", marker, n, filler);
  if (auto r = tx->run("INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) "
                       "VALUES (?1, 'acc-test', ?2, ?3, '[]', ?4, 0)",
                       threadId, marker + " subject", marker + " snippet", fmt::format("2024-01-01T00:00:{:02}.000Z", n % 60));
      !r)
    return fail(r.error());
  std::int64_t doc = tx->lastInsertRowid();
  if (auto r = tx->run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) "
                       "VALUES (?1, ?2, '{\"name\":\"A\",\"email\":\"a@example.com\"}', '[]', '[]', '2024-01-01T00:00:00.000Z', ?3, '[]')",
                       fmt::format("acc-test/m{}", n), threadId, body);
      !r)
    return fail(r.error());
  if (auto r = tx->run("INSERT INTO search (rowid, subject, people, body) VALUES (?1, ?2, ?3, ?4)", doc,
                       marker + " subject", marker + " people", body);
      !r)
    return fail(r.error());
  return {};
}

inline std::int64_t count(Conn& c, const char* sql) {
  auto n = c->one<std::int64_t>(sql);
  EXPECT_TRUE(n) << n.error().text();
  return n ? *n : -1;
}

// A database left at an earlier version, as an older engine would have left it.
inline sql::Db databaseAtVersion(const std::string& path, const std::vector<unsigned char>& key, int version) {
  EXPECT_TRUE(xts::registerVfs());
  EXPECT_TRUE(storefiles::privateDirectory(std::filesystem::path(path).parent_path().string()));
  auto db = storeconn::openWriter(storefiles::databaseUri(path), key);
  EXPECT_TRUE(db) << db.error().text();
  auto list = schema::migrations();
  for (int k = 1; k <= version; ++k) {
    // The engine adds this column in a step of its own before the migration that fills it.
    if (list[k - 1] == schema::kFillReplyPeople) EXPECT_TRUE(db->exec(schema::kAddReplyPeopleColumn));
    auto r = db->exec(fmt::format("BEGIN; {}\n; PRAGMA user_version = {}; COMMIT;", list[k - 1], k));
    EXPECT_TRUE(r) << k << ": " << r.error().text();
  }
  return std::move(*db);
}

}  // namespace velmora::testing
