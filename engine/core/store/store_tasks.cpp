// The task list: reading every task in list order, and creating, changing and deleting the
// user's own (local) tasks. Imported tasks are only ever replaced whole by their import.
#include "core/base/times.hpp"
#include "core/store/store.hpp"
#include "core/store/task_refusal.hpp"

namespace velmora {

Result<std::vector<Task>> Store::Tasks() {
  Conn c = writer();
  // A link to a thread that is gone reads as no link.
  auto st = c->query(
      "SELECT t.id, t.title, t.notes, t.status, t.due_date, "
      "CASE WHEN EXISTS (SELECT 1 FROM threads h WHERE h.id = t.thread_id) THEN t.thread_id ELSE '' END, "
      "t.source, t.remote_url, t.remote_state, t.updated_at FROM tasks t "
      "ORDER BY t.status DESC, t.due_date = '', t.due_date, t.updated_at DESC, t.id");
  if (!st) return fail(st.error());
  std::vector<Task> out;
  auto read = st->each([&](sql::Stmt& row) -> Status {
    out.push_back(Task{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6),
                       row.text(7), row.text(8), row.text(9)});
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

Result<Task> Store::saveTask(const std::string& id, const taskInput& input, std::chrono::system_clock::time_point now) {
  if (auto refused = taskInputRefusal(input)) return fail(*refused);
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto task = saveTask(*tx, id, input, now);
  if (!task) return task;
  if (auto done = tx->commit(); !done) return fail(done.error());
  return task;
}

Result<Task> Store::saveTask(Tx& tx, const std::string& id, const taskInput& input,
                             std::chrono::system_clock::time_point now) {
  if (auto refused = taskInputRefusal(input)) return fail(*refused);
  std::optional<std::string> thread;
  if (!input.threadId.empty()) {
    auto exists = tx.one<bool>("SELECT EXISTS (SELECT 1 FROM threads WHERE id = ?)", input.threadId);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(itemNotFound());
    thread = input.threadId;
  }
  Task task;
  task.id = id;
  task.title = trimSpace(input.title);
  task.notes = input.notes;
  task.status = input.status;
  task.dueDate = input.dueDate;
  task.threadId = input.threadId;
  task.source = kTaskSourceLocal;
  if (!id.empty()) {
    auto stored = tx.maybe<std::string>("SELECT updated_at FROM tasks WHERE id = ? AND source = 'local'", id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(itemNotFound());
    task.updatedAt = nextTaskStamp(now, **stored);
    auto changed = tx.run(
        "UPDATE tasks SET title = ?, notes = ?, status = ?, due_date = ?, thread_id = ?, updated_at = ? "
        "WHERE id = ? AND source = 'local'",
        task.title, task.notes, task.status, task.dueDate, thread, task.updatedAt, id);
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(itemNotFound());
  } else {
    auto newId = newTaskId();
    if (!newId) return fail(newId.error());
    task.id = *newId;
    task.updatedAt = nextTaskStamp(now, "");
    auto inserted = tx.run(
        "INSERT INTO tasks (id, title, notes, status, due_date, thread_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        task.id, task.title, task.notes, task.status, task.dueDate, thread, task.updatedAt);
    if (!inserted) return fail(inserted.error());
  }
  return task;
}

Status Store::DeleteTask(const std::string& id) {
  Conn c = writer();
  auto removed = c->run("DELETE FROM tasks WHERE id = ? AND source = 'local'", id);
  if (!removed) return fail(removed.error());
  if (*removed == 0) return fail(itemNotFound());
  return {};
}

}  // namespace velmora
