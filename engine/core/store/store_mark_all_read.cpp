// Marking a whole mailbox view read, with one queued change per thread that needs it.
#include "core/store/store.hpp"

namespace velmora {

Status Store::MarkAllRead(const std::string& account, const std::string& key) {
  auto view = filter(account, key);
  if (!view) return fail(view.error());
  const std::string& cond = view->first;
  // The view condition is fixed text from the filter with its values as bound arguments.
  std::string queue =
      "INSERT INTO pending_changes (account_id, thread_id, kind, value) SELECT t.account_id, t.id, 'seen', '1' FROM "
      "threads t JOIN accounts a ON a.id = t.account_id WHERE t.unread = 1 AND a.provider = 'imap' AND (" +
      cond + ") ORDER BY t.doc";
  std::string mark = "UPDATE threads AS t SET unread = 0 WHERE (" + cond + ")";
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (const std::string* text : {&queue, &mark}) {
    auto st = tx->prepare(*text);
    if (!st) return fail(st.error());
    int i = 0;
    for (const auto& arg : view->second)
      if (auto b = st->bind(++i, arg); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  return tx->commit();
}

}  // namespace velmora
