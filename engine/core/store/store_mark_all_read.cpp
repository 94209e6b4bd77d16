// Marking a whole mailbox view read, with one queued change per thread that needs it.
#include <fmt/format.h>

#include "core/store/store.hpp"

namespace velmora {
namespace {

// True for a thread that has no trash mailbox among its places: one filed in both an inbox and the
// trash fails it. It names `t.id`, so it only works in a statement that calls the threads table
// `t`.
constexpr std::string_view kOutOfTrash =
    "NOT EXISTS (SELECT 1 FROM thread_mailboxes tm JOIN mailboxes m ON m.id = tm.mailbox_id WHERE tm.thread_id = t.id "
    "AND m.role = 'trash')";

struct View {
  std::string condition;  // over the threads table as "t"; values only as bound arguments
  // One entry for each `?` in `condition`, in the same order, since runWith binds by position.
  std::vector<std::string> args;
};

// Which threads a mailbox view shows, as a condition on `t`.
Result<View> viewCondition(Conn& conn, const std::string& account, const std::string& key) {
  std::string outOfTrash(kOutOfTrash);
  if (key == "unread") {
    // Left with its parenthesis open, so that the account test can still go inside the EXISTS,
    // where `mi` is in scope.
    std::string inInbox =
        "EXISTS (SELECT 1 FROM thread_mailboxes ti JOIN mailboxes mi ON mi.id = ti.mailbox_id WHERE ti.thread_id = "
        "t.id AND mi.role = 'inbox'";
    if (account == "all") return View{"t.unread = 1 AND " + inInbox + ") AND " + outOfTrash, {}};
    return View{"t.unread = 1 AND " + inInbox + " AND mi.account_id = ?) AND " + outOfTrash, {account}};
  }
  if (account == "all") {
    if (key == "starred") return View{"t.starred = 1 AND " + outOfTrash, {}};
    // Trash is not excluded here, because `key` is the role itself and may be 'trash'.
    return View{"EXISTS (SELECT 1 FROM thread_mailboxes tr JOIN mailboxes mr ON mr.id = tr.mailbox_id WHERE "
                "tr.thread_id = t.id AND mr.role = ?)",
                {key}};
  }
  // Asking for the account as well makes another account's mailbox id come back as not found. The
  // last return can then bind the mailbox id alone.
  auto role = conn->query("SELECT role FROM mailboxes WHERE id = ? AND account_id = ?", key, account);
  if (!role) return fail(role.error());
  auto row = role->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  // A starred mailbox is judged by the thread's own flag across the account, not by rows in
  // thread_mailboxes.
  if (role->optText(0) == std::optional<std::string>("starred"))
    return View{"t.account_id = ? AND t.starred = 1 AND " + outOfTrash, {account}};
  return View{"EXISTS (SELECT 1 FROM thread_mailboxes tb WHERE tb.thread_id = t.id AND tb.mailbox_id = ?)", {key}};
}

// SQLite numbers parameters from 1, hence the increment before each bind. The first failed bind
// ends it with nothing run.
Status runWith(Tx& tx, const std::string& text, const std::vector<std::string>& args) {
  auto st = tx->prepare(text);
  if (!st) return fail(st.error());
  int i = 0;
  for (const auto& arg : args)
    if (auto b = st->bind(++i, arg); !b) return b;
  return st->run();
}

}  // namespace

Status Store::MarkAllRead(const std::string& account, const std::string& key) {
  View view;
  {
    auto conn = writer();
    auto v = viewCondition(conn, account, key);
    if (!v) return fail(v.error());
    view = std::move(*v);
  }
  auto tx = begin();
  if (!tx) return fail(tx.error());
  // Only accounts that synchronise get queue entries; every thread of the view is marked.
  std::string queue =
      "INSERT INTO pending_changes (account_id, thread_id, kind, value, upto) SELECT t.account_id, t.id, 'seen', '1', "
      "(SELECT COALESCE(MAX(rowid), 0) FROM messages) FROM "
      "threads t JOIN accounts a ON a.id = t.account_id WHERE t.unread = 1 AND a.provider = 'imap' AND (" +
      view.condition + ") ORDER BY t.doc";
  // The alias is needed because the condition speaks of `t`.
  std::string mark = "UPDATE threads AS t SET unread = 0 WHERE t.unread = 1 AND (" + view.condition + ")";
  // Queueing must come before marking: both statements pick threads by `unread = 1`, so after the
  // update there would be nothing left to queue. Sharing a transaction means a failure in either
  // keeps neither.
  if (auto ok = runWith(*tx, queue, view.args); !ok) return ok;
  if (auto ok = runWith(*tx, mark, view.args); !ok) return ok;
  return tx->commit();
}

}  // namespace velmora
