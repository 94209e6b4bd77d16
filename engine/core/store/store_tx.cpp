// The store's connection handles and transactions: one caller per connection at a time.
#include <malloc.h>

#include <filesystem>

#include "core/base/log.hpp"
#include "core/store/store.hpp"

namespace velmora {

Conn::Conn(std::unique_lock<std::mutex> lock, sql::Db* db, std::atomic<std::thread::id>* owner)
    : lock_(std::move(lock)), db_(db), owner_(owner) {
  owner_->store(std::this_thread::get_id());
}

Conn::Conn(Conn&& o) noexcept
    : lock_(std::move(o.lock_)), db_(std::exchange(o.db_, nullptr)), owner_(std::exchange(o.owner_, nullptr)) {}

Conn::~Conn() {
  if (owner_) owner_->store(std::thread::id{});
}

Tx::~Tx() { rollback(); }

void Tx::rollback() {
  if (done_) return;
  done_ = true;
  if (conn_.db_ && conn_.db_->inTransaction()) (void)conn_.db_->exec("ROLLBACK");
}

Status Tx::commit() {
  if (done_) return fail(Error{"transaction already ended"});
  if (auto r = conn_.db_->exec("COMMIT"); !r) return r;
  done_ = true;
  return {};
}

Conn Store::take(std::mutex& mu, sql::Db& db, std::atomic<std::thread::id>& owner, const char* which) {
  // Waiting for a connection this thread already holds would never end.
  if (owner.load() == std::this_thread::get_id())
    fatal(fmt::format("store: the {} connection was asked for again by the thread that holds it", which));
  return Conn(std::unique_lock<std::mutex>(mu), &db, &owner);
}

Conn Store::writer() { return take(writerMu_, db_, writerOwner_, "writer"); }
Conn Store::reader() { return take(readerMu_, reader_, readerOwner_, "reader"); }

Result<Tx> Store::begin() {
  Conn c = writer();
  if (auto r = c->exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Tx(std::move(c));
}

Result<Tx> Store::beginRead() {
  Conn c = reader();
  if (auto r = c->exec("BEGIN"); !r) return fail(r.error());
  // A deferred transaction takes its snapshot at the first read; take it now.
  if (auto r = c->exec("SELECT 1 FROM sqlite_master LIMIT 1"); !r) {
    (void)c->exec("ROLLBACK");
    return fail(r.error());
  }
  return Tx(std::move(c));
}

void Store::close() {
  {
    std::lock_guard lock(readerMu_);
    reader_.close();
  }
  std::lock_guard lock(writerMu_);
  db_.close();
}

void Store::ReleaseMemory() {
  for (auto take : {&Store::reader, &Store::writer}) {
    Conn c = (this->*take)();
    if (!c->raw()) continue;
    c->forgetKept();
    sqlite3_db_release_memory(c->raw());
  }
  // What SQLite just freed, and what answers left in the connection threads' arenas, stays with
  // the allocator until it is trimmed.
  malloc_trim(0);
}

namespace {

// The most the log file keeps between passes: about a quarter of what the writer's automatic
// checkpoints let it grow to.
constexpr std::uintmax_t kLogKeptBytes = 1 << 20;

}  // namespace

Status Store::CheckpointLog(bool emptyLog) {
  Conn c = writer();
  if (emptyLog) return c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (auto r = c->exec("PRAGMA wal_checkpoint(PASSIVE)"); !r) return r;
  // A passive checkpoint leaves the log file at the largest size it ever reached: after a large
  // import, megabytes of pages already in the database, which would stay on disk while the engine
  // runs and be read and decrypted again by every reader that opens. Past the bound the log is
  // emptied; that waits for readers still on the log, but new readers go straight to the database
  // file meanwhile. One still busy past the timeout leaves the log to the next pass.
  const char* name = sqlite3_db_filename(c->raw(), "main");
  const char* log = name && *name ? sqlite3_filename_wal(name) : nullptr;
  std::error_code ec;
  auto size = log ? std::filesystem::file_size(log, ec) : 0;
  if (ec || size <= kLogKeptBytes) return {};
  int rc = sqlite3_wal_checkpoint_v2(c->raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY) return {};
  return fail(sql::errorOf(c->raw(), rc));
}

Store::~Store() { close(); }

}  // namespace velmora
