// The store side of the assistant's task lifecycle: an approved change of a local task, written
// only while the task still carries the stamp the suggestion was made against, and the check for
// a local task of the same title that makes a new suggestion redundant.
#include <chrono>

#include "core/base/times.hpp"
#include "core/store/store.hpp"
#include "core/store/task_rows.hpp"

namespace velmora {

Result<Task> readLocalTask(sql::Db& db, const std::string& id) {
  auto st = db.query(
      "SELECT id, title, notes, status, due_date, COALESCE(thread_id, ''), source, remote_url, remote_state, "
      "updated_at FROM tasks WHERE id = ? AND source = 'local'",
      id);
  if (!st) return fail(st.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return fail(sql::noRows());
  return Task{st->text(0), st->text(1), st->text(2), st->text(3), st->text(4),
              st->text(5), st->text(6), st->text(7), st->text(8), st->text(9)};
}

Result<Task> Store::applyTaskMutation(Tx& tx, const taskMutation& change, bool completion,
                                      std::chrono::system_clock::time_point now) {
  auto task = readLocalTask(tx.db(), change.taskId);
  if (!task) return fail(itemNotFound());
  if (change.threadId.empty() || change.threadId != task->threadId || change.expectedUpdatedAt.empty() ||
      change.expectedUpdatedAt != task->updatedAt)
    return fail(taskChanged().wrap("review the task again before approving"));
  taskInput next = completion ? taskInput{task->title, task->notes, "done", task->dueDate, change.threadId}
                              : taskInput{change.title, change.notes, change.status, change.dueDate, change.threadId};
  if (!next.valid()) return fail(requestInvalid());
  std::string stamp = nextTaskStamp(now, task->updatedAt);
  auto changed = tx.run(
      "UPDATE tasks SET title = ?, notes = ?, status = ?, due_date = ?, updated_at = ? "
      "WHERE id = ? AND source = 'local' AND thread_id = ? AND updated_at = ?",
      trimSpace(next.title), next.notes, next.status, next.dueDate, stamp, change.taskId, change.threadId,
      change.expectedUpdatedAt);
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(taskChanged().wrap("review the suggestion again"));
  return readLocalTask(tx.db(), change.taskId);
}

Result<Task> Store::applyTaskMutation(const taskMutation& change, bool completion,
                                      std::chrono::system_clock::time_point now) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto task = applyTaskMutation(*tx, change, completion, now);
  if (!task) return task;
  if (auto done = tx->commit(); !done) return fail(done.error());
  return task;
}

Result<bool> Store::hasLocalTaskTitle(const std::string& threadId, const std::string& title,
                                      const std::string& date) {
  Conn c = writer();
  auto st = c->query("SELECT title, status, updated_at FROM tasks WHERE thread_id = ? AND source = 'local'", threadId);
  if (!st) return fail(st.error());
  const std::string wanted = normalizeTaskTitle(title);
  const auto after = parseRFC3339(date);
  bool blocks = false;
  auto read = st->each([&](sql::Stmt& row) -> Status {
    if (normalizeTaskTitle(row.text(0)) != wanted) return {};
    // A task finished before the conversation's latest message does not stand for new work.
    if (row.text(1) == "done" && after) {
      auto updated = parseRFC3339(row.text(2));
      if (updated && *after > *updated) return {};
    }
    blocks = true;
    return {};
  });
  if (!read) return fail(read.error());
  return blocks;
}

}  // namespace velmora
