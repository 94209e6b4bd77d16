#pragma once
// Small helpers shared by the store's mail-writing files.
#include <chrono>
#include <string>

#include "core/store/sqlite.hpp"

namespace velmora::mailsql {

// Calls `fn(row)` for every row of a prepared query; stops at the first error.
template <class Fn>
Status eachRow(Result<sql::Stmt> st, Fn&& fn) {
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    if constexpr (std::is_void_v<decltype(fn(*st))>) {
      fn(*st);
    } else {
      if (auto ok = fn(*st); !ok) return ok;
    }
  }
}

// Times are stored as UTC text with milliseconds so that text order is time order.
std::string utcMillis(std::chrono::system_clock::time_point t);

// True when the thread has a local change still waiting for the server.
Result<bool> hasPendingChange(sql::Db& db, const std::string& threadId);

}  // namespace velmora::mailsql
