#pragma once
// A thin owning wrapper over SQLite connections and statements. Every query in the engine goes
// through it: SQL text is always a fixed string and values reach it only as bound parameters.
// Errors carry SQLite's own text.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::sql {

// A query that had to give a row found none.
inline const Sentinel kNoRows{"query returned no rows"};
// A UNIQUE, NOT NULL, CHECK or FOREIGN KEY constraint refused a write.
inline const Sentinel kConstraint{"constraint failed"};

inline Error noRows() { return Error::of(kNoRows); }

// The connection's current error text, marked as a constraint failure where it is one.
Error errorOf(sqlite3* db, int rc);

// A BLOB parameter (a plain byte span would be ambiguous with text).
struct Blob {
  std::span<const unsigned char> bytes;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQLite.
  Status bind(int i, std::nullptr_t);
  Status bind(int i, std::int64_t v);
  Status bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Status bind(int i, unsigned v) { return bind(i, static_cast<std::int64_t>(v)); }
  Status bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Status bind(int i, double v);
  Status bind(int i, std::string_view v);
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const char* v) { return v ? bind(i, std::string_view(v)) : bind(i, nullptr); }
  Status bind(int i, Blob v);
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  // Binds the arguments to parameters 1..N in order.
  template <class... A>
  Status bindAll(const A&... args) {
    int i = 0;
    Status s;
    ((s = s ? bind(++i, args) : s), ...);
    (void)i;
    return s;
  }
  // As bindAll, but text and blobs are read in place instead of copied: only for a caller that
  // runs the statement to its end and resets it (which drops the bindings) while the arguments
  // are still alive. An import binds every message body and search text this way, and copying
  // them was a good part of what binding cost.
  template <class... A>
  Status bindAllBorrowed(const A&... args) {
    borrow_ = true;
    Status s = bindAll(args...);
    borrow_ = false;
    return s;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run();
  // Calls `row(*this)` for every row, stopping at the first error it returns.
  template <class F>
  Status each(F&& row) {
    for (;;) {
      auto more = step();
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (Status s = row(*this); !s) return s;
    }
  }
  Status reset();

  int columns() const { return sqlite3_column_count(st_); }
  bool isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  bool boolean(int col) const { return sqlite3_column_int64(st_, col) != 0; }
  double real(int col) const { return sqlite3_column_double(st_, col); }
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  std::vector<unsigned char> blob(int col) const;
  // Typed read: std::int64_t, int, bool, double, std::string, std::optional<std::string>,
  // std::optional<std::int64_t>, std::vector<unsigned char>.
  template <class T>
  T get(int col) const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  bool borrow_ = false;  // bind text and blobs without a copy (bindAllBorrowed)
};

template <class T>
T Stmt::get(int col) const {
  if constexpr (std::is_same_v<T, std::int64_t>) return int64(col);
  else if constexpr (std::is_same_v<T, int>) return static_cast<int>(int64(col));
  else if constexpr (std::is_same_v<T, bool>) return boolean(col);
  else if constexpr (std::is_same_v<T, double>) return real(col);
  else if constexpr (std::is_same_v<T, std::string>) return text(col);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return optText(col);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
    return isNull(col) ? std::nullopt : std::optional<std::int64_t>(int64(col));
  else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) return blob(col);
  else static_assert(sizeof(T) == 0, "unsupported column type");
}

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), kept_(std::move(o.kept_)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { close(); }

  // Opens a connection; `flags` are SQLite's open flags (SQLITE_OPEN_URI is always added).
  static Result<Db> open(const std::string& uri, int flags);

  // Runs fixed SQL text, possibly several statements. Never pass text built from input.
  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);

  // Prepares and binds; the caller steps the rows.
  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bindAll(args...); !b) return fail(b.error());
    return st;
  }
  // Prepares (or reuses), binds and runs to the end; gives the number of rows changed.
  template <class... A>
  Result<int> run(std::string_view sql, const A&... args) {
    auto st = reused(sql);
    if (!st) return fail(st.error());
    Kept keep{*this, sql, *st};
    if (auto b = st->bindAll(args...); !b) return fail(b.error());
    if (auto r = st->run(); !r) return fail(r.error());
    return changes();
  }
  // The first column of the first row; `noRows()` when there is none.
  template <class T, class... A>
  Result<T> one(std::string_view sql, const A&... args) {
    auto v = maybe<T>(sql, args...);
    if (!v) return fail(v.error());
    if (!*v) return fail(noRows());
    return std::move(**v);
  }
  // Like `one`, but no row gives nothing rather than an error.
  template <class T, class... A>
  Result<std::optional<T>> maybe(std::string_view sql, const A&... args) {
    auto st = reused(sql);
    if (!st) return fail(st.error());
    Kept keep{*this, sql, *st};
    if (auto b = st->bindAll(args...); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<T>();
    return std::optional<T>(st->template get<T>(0));
  }

  // Compiled statements kept for reuse, by their SQL text. The store runs the same fixed texts
  // over and over (a sync pass runs each one per folder, a push per change) and compiling them
  // cost as much as running them. A statement is taken out while in use, so two callers never
  // share one, and comes back reset, holding no read snapshot and no bound values.
  Result<Stmt> reused(std::string_view sql);
  void keep(std::string_view sql, Stmt st);
  // Finalizes every kept statement (they hold memory; they are compiled again on next use).
  void forgetKept();

  std::int64_t lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  bool inTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  void close();
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  // Gives a taken statement back when the call that took it ends, however it ends.
  struct Kept {
    Db& db;
    std::string_view sql;
    Stmt& st;
    ~Kept() { db.keep(sql, std::move(st)); }
  };
  sqlite3* db_ = nullptr;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeptMap = std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>>;
  std::unique_ptr<KeptMap> kept_ = std::make_unique<KeptMap>();
};

}  // namespace velmora::sql
