#pragma once
// A small statement helper for the mail read and account methods: binds
// arguments, steps rows and turns SQLite failures into error values. The
// statement is finalised on every path.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::sqlrows {

using Arg = std::variant<std::nullptr_t, std::int64_t, std::string>;

inline Error dbError(sqlite3* db) { return Error{std::string(sqlite3_errmsg(db))}; }

class Stmt {
 public:
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  ~Stmt() {
    if (st_) sqlite3_finalize(st_);
  }

  static Result<Stmt> prepare(sqlite3* db, std::string_view sql, const std::vector<Arg>& args = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      Error e = dbError(db);
      sqlite3_finalize(st);
      return fail(e);
    }
    Stmt s(db, st);
    for (std::size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i) + 1, rc = SQLITE_OK;
      if (auto* n = std::get_if<std::int64_t>(&args[i])) rc = sqlite3_bind_int64(st, idx, *n);
      else if (auto* t = std::get_if<std::string>(&args[i]))
        rc = sqlite3_bind_text(st, idx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      else rc = sqlite3_bind_null(st, idx);
      if (rc != SQLITE_OK) return fail(dbError(db));
    }
    return s;
  }

  // True while a row is ready; false at the end.
  Result<bool> step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(dbError(db_));
  }

  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  std::optional<std::string> optText(int col) const {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  sqlite3_stmt* raw() const { return st_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// Runs a statement that returns no rows.
inline Status exec(sqlite3* db, std::string_view sql, const std::vector<Arg>& args = {}) {
  auto st = Stmt::prepare(db, sql, args);
  if (!st) return fail(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

// Rows changed by the last statement.
inline std::int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

}  // namespace velmora::sqlrows
