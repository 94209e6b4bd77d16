// The checks and the task change that the agent's direct writes and the assistant's approved
// actions share.
#include "writes/draft_task_writes.hpp"

#include "core/store/store.hpp"
#include "sync/compose/compose.hpp"

namespace velmora {

namespace {

// Looks up each id the draft names and compares its account with the draft's. Empty ids are
// skipped, so a fresh message that names no thread, draft or forward passes without a query.
Status draftTargets(Store& store, const Draft& draft) {
  Conn c = store.writer();
  // Gives nothing both when the query fails and when no row exists. An empty optional never equals
  // an account id, so an unknown thread is refused just like one from another account.
  auto threadAccount = [&](const std::string& threadId) -> std::optional<std::string> {
    auto owner = c->maybe<std::string>("SELECT account_id FROM threads WHERE id = ?", threadId);
    if (!owner || !*owner) return std::nullopt;
    return **owner;
  };
  // Messages are tied to an account through their thread, hence the join.
  auto messageAccount = [&](const std::string& messageId) -> std::optional<std::string> {
    auto owner = c->maybe<std::string>(
        "SELECT t.account_id FROM messages m JOIN threads t ON t.id = m.thread_id WHERE m.id = ?", messageId);
    if (!owner || !*owner) return std::nullopt;
    return **owner;
  };
  if (!draft.threadId.empty() && threadAccount(draft.threadId) != draft.accountId) return fail(requestInvalid());
  if (!draft.draftId.empty()) {
    if (messageAccount(draft.draftId) != draft.accountId) return fail(requestInvalid());
    // A message can have several locations; one in a mailbox with the drafts role is enough.
    auto inDrafts = c->one<bool>(
        "SELECT EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id "
        "WHERE l.message_id = ? AND b.role = 'drafts')",
        draft.draftId);
    if (!inDrafts || !*inDrafts) return fail(requestInvalid());
  }
  if (!draft.forwardOf.empty() && messageAccount(draft.forwardOf) != draft.accountId) return fail(requestInvalid());
  return {};
}

}  // namespace

// Ownership is checked first, then a trial composition shows whether the message can be built; its
// result is dropped. Compose takes the opposite flag, so `send` true is passed as false.
Status validateMCPDraft(Store& store, std::chrono::system_clock::time_point now, bool send, const Draft& draft) {
  if (auto s = draftTargets(store, draft); !s) return s;
  auto trial = Compose(store, now, !send, draft);
  if (!trial) return fail(trial.error());
  return {};
}

// Works as a compare and swap: the caller's stamp goes into the WHERE clause and a new stamp is
// written by the same statement, so no other change can slip in between check and write.
Result<Task> updateMCPTask(Store& store, std::chrono::system_clock::time_point now, const taskInput& input,
                           const std::string& taskId, const std::string& expectedUpdatedAt) {
  std::string stamp = nextTaskStamp(now, expectedUpdatedAt);
  std::optional<std::string> thread;
  // An empty thread id is bound as an absent value, not as an empty string.
  if (!input.threadId.empty()) thread = input.threadId;
  {
    // The block gives the connection back before localTask goes to the store again.
    Conn c = store.writer();
    auto changed = c->run(
        "UPDATE tasks SET title = ?, notes = ?, status = ?, due_date = ?, thread_id = ?, updated_at = ? "
        "WHERE id = ? AND source = 'local' AND updated_at = ?",
        trimSpace(input.title), input.notes, input.status, input.dueDate, thread, stamp, taskId, expectedUpdatedAt);
    if (!changed) return fail(changed.error());
    // Zero rows means that the id is unknown, the task is not local or its stamp has moved on; all
    // three get the same answer.
    if (*changed != 1) return fail(taskChanged());
  }
  return store.localTask(taskId);
}

}  // namespace velmora
