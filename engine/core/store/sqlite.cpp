/*
 * Wraps SQLite connections and statements so that failures come back as error values and handles
 * are released by their owners. A statement is prepared by Db, has its values bound, is stepped
 * row by row and is finalized when its Stmt dies. Db also holds a map of idle compiled statements:
 * reused takes one out or compiles it, and keep resets it and puts it back. Closing a connection
 * empties that map first.
 */
#include "core/store/sqlite.hpp"

namespace velmora::sql {

Error errorOf(sqlite3* db, int rc) {
  Error e{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
  // Db::open turns on extended result codes, so the primary code is in the low byte: a UNIQUE
  // failure is 2067 (0x813), and 0x813 & 0xff is 19, SQLITE_CONSTRAINT.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) e = e.also(kConstraint);
  return e;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

#define VELMORA_CHECK_BIND(call)                    \
  do {                                              \
    int rc_ = (call);                               \
    if (rc_ != SQLITE_OK) return fail(errorOf(db_, rc_)); \
    return {};                                      \
  } while (0)

Status Stmt::bind(int i, std::nullptr_t) { VELMORA_CHECK_BIND(sqlite3_bind_null(st_, i)); }
Status Stmt::bind(int i, std::int64_t v) { VELMORA_CHECK_BIND(sqlite3_bind_int64(st_, i, v)); }
Status Stmt::bind(int i, double v) { VELMORA_CHECK_BIND(sqlite3_bind_double(st_, i, v)); }
Status Stmt::bind(int i, std::string_view v) {
  VELMORA_CHECK_BIND(sqlite3_bind_text64(st_, i, v.data(), v.size(), borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::bind(int i, Blob v) {
  VELMORA_CHECK_BIND(sqlite3_bind_blob64(st_, i, v.bytes.data(), v.bytes.size(), borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT));
}
#undef VELMORA_CHECK_BIND

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(errorOf(db_, rc));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

Status Stmt::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step.
  sqlite3_reset(st_);
  int rc = sqlite3_clear_bindings(st_);
  if (rc != SQLITE_OK) return fail(errorOf(db_, rc));
  return {};
}

std::string Stmt::text(int col) const {
  // The text is fetched before its length, since fetching may convert the value and the byte count
  // must be that of the converted form.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::vector<unsigned char> Stmt::blob(int col) const {
  auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    kept_ = std::move(o.kept_);
  }
  return *this;
}

Result<Db> Db::open(const std::string& uri, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    Error e = errorOf(raw, rc);
    // A failed open can still give a handle, which must be closed, but only after its error text
    // is read.
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  return Db(raw);
}

Status Db::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(errorOf(db_, rc));
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(errorOf(db_, rc));
  // SQL that is empty or only a comment compiles to no statement yet reports SQLITE_OK.
  if (!st) return fail(Error{"empty SQL statement"});
  return Stmt(st, db_);
}

// Enough for every fixed text of a sync pass, a push and the mail routes; past it a statement is
// simply finalized after use.
constexpr std::size_t kMaxKept = 128;

Result<Stmt> Db::reused(std::string_view sql) {
  if (kept_) {
    auto it = kept_->find(sql);
    if (it != kept_->end()) {
      // Taken out of the map, so a nested call with the same text compiles its own copy.
      Stmt st = std::move(it->second);
      kept_->erase(it);
      return st;
    }
  }
  return prepare(sql);
}

void Db::keep(std::string_view sql, Stmt st) {
  if (!st.raw() || !db_) return;
  // A failed reset only repeats the statement's last error; the statement itself is reusable.
  (void)st.reset();
  if (!kept_) kept_ = std::make_unique<KeptMap>();
  if (kept_->size() >= kMaxKept) return;
  // If the text is already kept, the map stays as it is and the spare is finalized when st goes
  // out of scope.
  kept_->try_emplace(std::string(sql), std::move(st));
}

void Db::forgetKept() {
  if (kept_) kept_->clear();
}

void Db::close() {
  forgetKept();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

}  // namespace velmora::sql
