#pragma once
// Thread building blocks shared by import, locations and changes. They run inside the caller's
// writer transaction and reuse its compiled statements.
#include <string>
#include <vector>

#include "core/store/sync_write_records.hpp"
#include "core/store/mail_sql.hpp"

namespace velmora::mailthreads {

// Which derived rows of a thread a rebuild writes: both; the list row now and the search row
// later (the thread is marked in `search_stale`); or only the search row.
enum class Rows { both, listNow, searchOnly };

// `made`, when given, is set when the thread was created for this message.
Result<std::string> join(mailsql::Queries& q, const std::string& messageId, const incomingMessage& in,
                         std::vector<std::string>* absorbed, bool* made = nullptr);
Status merge(mailsql::Queries& q, const std::string& target, const std::vector<std::string>& absorbed);
Status refresh(mailsql::Queries& q, const std::string& threadId, Rows rows = Rows::both);
Status sync(mailsql::Queries& q, const std::string& threadId);
// sync of many threads at once, in a few statements.
Status syncMany(mailsql::Queries& q, const std::vector<std::string>& threadIds);
// sync after a change of flags alone, which cannot move or remove a copy.
Status syncFlags(mailsql::Queries& q, const std::string& threadId);
// sync, then refresh unless the sync removed the thread.
Status syncAndRefresh(mailsql::Queries& q, const std::string& threadId);
// Rebuilds the list row and the search row of a thread that still exists.
Status refreshIfPresent(mailsql::Queries& q, const std::string& threadId, Rows rows = Rows::both);
// Brings the list row and the search row of a thread up to date after `arrived` joined it (new
// messages stored in this order, none merged in from elsewhere): from the stored rows alone when
// every arrival is dated no earlier than the thread's latest message, else by a full refresh.
// With Rows::listNow only the list row is written and the search row is marked stale.
Status extend(mailsql::Queries& q, const std::string& threadId, const std::vector<const incomingMessage*>& arrived,
              Rows rows = Rows::both);

}  // namespace velmora::mailthreads
