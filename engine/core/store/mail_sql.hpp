#pragma once
// Small helpers shared by the store's mail-writing files.
#include <chrono>
#include <map>
#include <string>

#include "core/store/sqlite.hpp"

namespace velmora::mailsql {

// The statements of one unit of work, each compiled once and reused: importing a batch runs
// the same few statements hundreds of times, and compiling them dominated the cost. Every
// statement is reset after use so none is left open when the transaction ends; at the end of the
// unit they go back to the connection's kept statements for the next one.
class Queries {
 public:
  explicit Queries(sql::Db& db) : db_(db) {}
  ~Queries() {
    for (auto& [text, st] : cache_) db_.keep(text, std::move(st));
  }
  Queries(const Queries&) = delete;
  Queries& operator=(const Queries&) = delete;

  sql::Db& db() { return db_; }

  // Prepared (or reused) and bound; the caller steps it.
  template <class... A>
  Result<sql::Stmt*> query(std::string_view sqlText, const A&... args) {
    auto st = prepared(sqlText);
    if (!st) return st;
    if (auto b = (*st)->bindAll(args...); !b) return fail(b.error());
    return st;
  }
  // Runs to the end and gives the number of rows changed. The arguments outlive the run and the
  // reset after it, so their text is bound in place rather than copied.
  template <class... A>
  Result<int> run(std::string_view sqlText, const A&... args) {
    auto st = prepared(sqlText);
    if (!st) return fail(st.error());
    if (auto b = (*st)->bindAllBorrowed(args...); !b) {
      (void)(*st)->reset();
      return fail(b.error());
    }
    auto r = (*st)->run();
    (void)(*st)->reset();
    if (!r) return fail(r.error());
    return db_.changes();
  }
  // The first column of the first row, or nothing. Read and reset before the arguments go, so
  // their text is bound in place as in run().
  template <class T, class... A>
  Result<std::optional<T>> maybe(std::string_view sqlText, const A&... args) {
    auto st = prepared(sqlText);
    if (!st) return fail(st.error());
    if (auto b = (*st)->bindAllBorrowed(args...); !b) {
      (void)(*st)->reset();
      return fail(b.error());
    }
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    std::optional<T> out;
    if (*row) out = (*st)->template get<T>(0);
    (void)(*st)->reset();
    return out;
  }
  // The first column of the first row; `sql::noRows()` when there is none.
  template <class T, class... A>
  Result<T> one(std::string_view sqlText, const A&... args) {
    auto v = maybe<T>(sqlText, args...);
    if (!v) return fail(v.error());
    if (!*v) return fail(sql::noRows());
    return std::move(**v);
  }

 private:
  // The statement for `sqlText`, compiled once, reset and without bindings.
  Result<sql::Stmt*> prepared(std::string_view sqlText) {
    auto it = cache_.find(sqlText);
    if (it == cache_.end()) {
      auto st = db_.reused(sqlText);
      if (!st) return fail(st.error());
      it = cache_.emplace(std::string(sqlText), std::move(*st)).first;
    } else {
      (void)it->second.reset();
    }
    return &it->second;
  }

  sql::Db& db_;
  std::map<std::string, sql::Stmt, std::less<>> cache_;
};

// Calls `fn(row)` for every row; stops at the first error and resets the statement.
template <class Fn>
Status eachRow(Result<sql::Stmt*> st, Fn&& fn) {
  if (!st) return fail(st.error());
  sql::Stmt& s = **st;
  Status out;
  for (;;) {
    auto row = s.step();
    if (!row) {
      out = fail(row.error());
      break;
    }
    if (!*row) break;
    if constexpr (std::is_void_v<decltype(fn(s))>) {
      fn(s);
    } else {
      if (auto ok = fn(s); !ok) {
        out = ok;
        break;
      }
    }
  }
  (void)s.reset();
  return out;
}

template <class Fn>
Status eachRow(Result<sql::Stmt> st, Fn&& fn) {
  if (!st) return fail(st.error());
  return eachRow(Result<sql::Stmt*>(&*st), std::forward<Fn>(fn));
}

// Times are stored as UTC text with milliseconds so that text order is time order.
std::string utcMillis(std::chrono::system_clock::time_point t);

// True when the thread has a local change still waiting for the server.
Result<bool> hasPendingChange(Queries& q, const std::string& threadId);

}  // namespace velmora::mailsql
