#pragma once
// The engine's one database: an encrypted SQLite file with one writer connection and one
// read-only connection, each used by one caller at a time. Methods of the store are grouped by
// area below; each area lives in its own store_<area>.cpp.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/sqlite.hpp"
// The mail records and queries of the account, folder and reading methods.
#include <chrono>
#include <optional>
#include <unordered_set>

#include "core/store/mail_queries.hpp"

namespace velmora {

class Store;

// Exclusive use of one of the store's connections for as long as the handle lives.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  sql::Db& db() { return *db_; }
  sql::Db* operator->() { return db_; }

 private:
  friend class Store;
  friend class Tx;
  Conn(std::unique_lock<std::mutex> lock, sql::Db* db, std::atomic<std::thread::id>* owner);
  std::unique_lock<std::mutex> lock_;
  sql::Db* db_ = nullptr;
  std::atomic<std::thread::id>* owner_ = nullptr;
};

// A transaction that holds its connection until it ends and rolls back unless committed.
// Methods that must run inside the writer's transaction take a `Tx&`, so they can never wait for
// the writer that their caller already holds.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(std::move(o.conn_)), done_(std::exchange(o.done_, true)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  sql::Db& db() { return conn_.db(); }
  sql::Db* operator->() { return &conn_.db(); }

  // The connection's query calls, so a `Result<Tx>` reads as `tx->run(...)`.
  Status exec(std::string_view sql) { return db().exec(sql); }
  Result<sql::Stmt> prepare(std::string_view sql) { return db().prepare(sql); }
  template <class... A>
  Result<sql::Stmt> query(std::string_view sql, const A&... args) {
    return db().query(sql, args...);
  }
  template <class... A>
  Result<int> run(std::string_view sql, const A&... args) {
    return db().run(sql, args...);
  }
  template <class T, class... A>
  Result<T> one(std::string_view sql, const A&... args) {
    return db().template one<T>(sql, args...);
  }
  template <class T, class... A>
  Result<std::optional<T>> maybe(std::string_view sql, const A&... args) {
    return db().template maybe<T>(sql, args...);
  }
  std::int64_t lastInsertRowid() { return db().lastInsertRowid(); }
  int changes() { return db().changes(); }
  // A failed commit is returned as it is; the transaction then still rolls back at the end.
  Status commit();
  // Ends the transaction now, undoing everything in it.
  void rollback();

 private:
  friend class Store;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  Conn conn_;
  bool done_ = false;
};

// Derives the attachment cache key from the database key (the keys module's attachmentKey).
using FileKeyFn = std::function<std::vector<unsigned char>(std::span<const unsigned char>)>;

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- connections and transactions ----

  // The writer: every write and every read except the thread detail and inline images.
  // Waits for the connection; fatal when the calling thread already holds it (a certain deadlock).
  Conn writer();
  // The read-only connection. It cannot reach the full-text table.
  Conn reader();
  // BEGIN IMMEDIATE on the writer.
  Result<Tx> begin();
  // A read transaction on the reader: everything read in it comes from one committed state.
  Result<Tx> beginRead();
  // Closes both connections; the store is unusable afterwards.
  void close();

  // Serialises proposal writes (taken after the proposal interface's own lock).
  std::mutex proposalMu;

  // The attachment cache directory ("attachments" beside the database) and its key.
  const std::filesystem::path& files() const { return files_; }
  const std::vector<unsigned char>& fileKey() const { return fileKey_; }

  // ---- schema ----

  // Applies the migrations after the stored version up to `version`.
  Status migrateTo(int version);
  // The same with a given migration list; the store uses its own schema's list.
  Status migrateWith(std::span<const std::string_view> migrations, int version);
  // Rebuilds the attachment names in the search rows of threads with attachments, 16 threads
  // per statement. Run only by migrateTo.
  Status migrateAttachmentNames();

  // ---- accounts and mailboxes (store_accounts.cpp) ----
  // ---- message import and threading (store_import.cpp) ----
  // ---- reading mail (store_threads.cpp) ----
  // ---- local changes and the change queue (store_changes.cpp) ----
  // ---- server locations (store_locations.cpp) ----

  // ---- accounts and mailboxes (store_mail.cpp) ----
  Status CreateAccount(const Account& account, const ::velmora::AccountSettings& settings);
  Result<::velmora::AccountSettings> AccountSettings(const std::string& accountId);
  Status DeleteAccount(const std::string& accountId);
  Result<std::vector<std::string>> IMAPAccounts();
  Result<std::string> UpsertMailbox(const std::string& accountId, const std::string& path, const std::string& name,
                                    const std::optional<std::string>& role, const std::string& parentPath,
                                    std::uint32_t uidValidity);
  Result<std::unordered_set<std::uint32_t>> KnownUIDs(const std::string& mailboxId);

  // ---- reading mail (store_mail.cpp) ----
  Result<std::vector<Account>> Accounts();
  Result<std::vector<Mailbox>> Mailboxes();
  Result<mailread::ViewFilter> filter(const std::string& account, const std::string& key);
  // Thread summaries of a mailbox view, newest first, optionally narrowed by a search text.
  Result<std::vector<Thread>> Threads(const std::string& account, const std::string& key, const std::string& search);
  // The thread with its messages from the read-only connection; images inlined from `files` when asked.
  Result<Thread> threadWithImages(const std::string& threadId, bool inlineImages, const FileReader& files = {});
  // A message's stored HTML and attachment list (JSON text), from the read-only connection.
  Result<MessageImageSource> messageImageSource(const std::string& messageId);
  // Writes a whole thread with its messages in one transaction, keeping the thread's doc.
  Status PutThread(const Thread& thread);
  // Loads the demo mailbox into a store without accounts, in one transaction.
  Status Seed(std::chrono::system_clock::time_point now);

 private:
  friend Result<std::unique_ptr<Store>> OpenEncryptedStore(const std::string&, std::span<const unsigned char>,
                                                           FileKeyFn);
  Store() = default;
  static Conn take(std::mutex& mu, sql::Db& db, std::atomic<std::thread::id>& owner, const char* which);

  sql::Db db_;
  sql::Db reader_;
  std::filesystem::path files_;
  std::vector<unsigned char> fileKey_;
  std::mutex writerMu_;
  std::mutex readerMu_;
  std::atomic<std::thread::id> writerOwner_{};
  std::atomic<std::thread::id> readerOwner_{};
};

inline constexpr int kSchemaVersion = 18;

// Opens (creating if needed) the encrypted database at `path` with the 64-byte key, checks its
// files, migrates it to the newest schema and opens the read-only connection.
Result<std::unique_ptr<Store>> OpenEncryptedStore(const std::string& path, std::span<const unsigned char> key,
                                                  FileKeyFn deriveFileKey = {});

// The JSON text of a record for a TEXT column (records define to_json); an empty list is "[]",
// never null.
template <class T>
std::string toJSON(const T& value) {
  return nlohmann::json(value).dump();
}

}  // namespace velmora
