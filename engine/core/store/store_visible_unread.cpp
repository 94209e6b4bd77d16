// The unread conversations of the mailbox view the user has open, as the assistant's read-all
// shortcut and its check of bulk read plans see them.
#include "core/store/fts_query.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

Status bindArgs(sql::Stmt& st, const std::vector<std::string>& args) {
  int i = 0;
  for (const auto& a : args)
    if (auto b = st.bind(++i, a); !b) return b;
  return {};
}

}  // namespace

Result<VisibleUnread> Store::visibleUnread(const std::string& account, const std::string& key,
                                           const std::string& query) {
  if (!ftsQuery(query).empty())
    if (auto ok = WriteStaleSearchRows(); !ok) return fail(ok.error());
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto view = mailread::filter(tx->db().raw(), account, key);
  if (!view) return fail(view.error());
  std::string condition =
      "(" + view->condition +
      ") AND t.unread = 1 AND NOT EXISTS (SELECT 1 FROM thread_mailboxes x JOIN mailboxes xm ON xm.id = "
      "x.mailbox_id WHERE x.thread_id = t.id AND xm.role = 'trash')";
  std::vector<std::string> args = view->args;
  if (std::string q = ftsQuery(query); !q.empty()) {
    condition += " AND t.doc IN (SELECT rowid FROM search WHERE search MATCH ?)";
    args.push_back(std::move(q));
  }
  VisibleUnread out;
  {
    auto count = tx->prepare("SELECT count(*) FROM threads t WHERE " + condition);
    if (!count) return fail(count.error());
    if (auto b = bindArgs(*count, args); !b) return fail(b.error());
    auto row = count->step();
    if (!row) return fail(row.error());
    out.total = *row ? count->int64(0) : 0;
  }
  auto list = tx->prepare(std::string("SELECT ") + mailread::kSummaryColumns + " FROM threads t WHERE " + condition +
                          " ORDER BY t.last_date DESC LIMIT 9");
  if (!list) return fail(list.error());
  if (auto b = bindArgs(*list, args); !b) return fail(b.error());
  for (;;) {
    auto row = list->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto thread = mailread::scanSummary(list->raw());
    if (!thread) return fail(thread.error());
    out.threads.push_back(std::move(*thread));
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return out;
}

}  // namespace velmora
