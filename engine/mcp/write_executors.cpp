// The targets and executors of the direct writes over tasks, drafts and sending; the event
// writes are in calendar_tools.cpp.
#include "mcp/write_executors.hpp"

#include "core/store/store.hpp"
#include "mcp/calendar_tools.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/write_records.hpp"
#include "sync/compose/compose.hpp"

namespace velmora {

namespace {

Draft draftOf(const mcpDraftInput& d) {
  return Draft{d.accountId, d.to, d.cc, d.subject, d.body, d.threadId, d.draftId, d.forwardOf};
}

Status draftTargets(Store& store, const Draft& draft);

taskInput taskOf(const mcpTaskInput& t) { return taskInput{t.title, t.notes, t.status, t.dueDate, t.threadId}; }

// The stored task must be local and still carry the stamp the caller last read.
Status sameLocalTask(Store& store, const std::string& id, const std::string& expected) {
  auto task = store.localTask(id);
  if (!task) return fail(itemNotFound());
  if (task->updatedAt != expected) return fail(taskChanged());
  return {};
}

Status threadExists(Store& store, const std::string& threadId) {
  if (threadId.empty()) return {};
  Conn c = store.writer();
  auto exists = c->one<bool>("SELECT EXISTS (SELECT 1 FROM threads WHERE id = ?)", threadId);
  if (!exists || !*exists) return fail(requestInvalid());
  return {};
}

template <class T>
T decodedCanonical(const std::string& canonical) {
  T record;
  (void)json::decode(canonical, record);
  return record;
}

struct deletedTask {
  bool deleted = true;
  std::string taskId;
  void describe(json::Fields& f) { f("deleted", deleted)("taskId", taskId); }
};
struct savedDraft {
  std::string draftId;
  void describe(json::Fields& f) { f("draftId", draftId); }
};
struct accepted {
  bool accepted = true;
  void describe(json::Fields& f) { f("accepted", accepted); }
};
struct deletedDraft {
  bool deleted = true;
  void describe(json::Fields& f) { f("deleted", deleted); }
};

}  // namespace

Status validateMCPDraft(Store& store, std::chrono::system_clock::time_point now, bool send, const Draft& draft) {
  if (auto s = draftTargets(store, draft); !s) return s;
  auto trial = Compose(store, now, !send, draft);
  if (!trial) return fail(trial.error());
  return {};
}

namespace {

Status draftTargets(Store& store, const Draft& draft) {
  Conn c = store.writer();
  auto threadAccount = [&](const std::string& threadId) -> std::optional<std::string> {
    auto owner = c->maybe<std::string>("SELECT account_id FROM threads WHERE id = ?", threadId);
    if (!owner || !*owner) return std::nullopt;
    return **owner;
  };
  auto messageAccount = [&](const std::string& messageId) -> std::optional<std::string> {
    auto owner = c->maybe<std::string>(
        "SELECT t.account_id FROM messages m JOIN threads t ON t.id = m.thread_id WHERE m.id = ?", messageId);
    if (!owner || !*owner) return std::nullopt;
    return **owner;
  };
  if (!draft.threadId.empty() && threadAccount(draft.threadId) != draft.accountId) return fail(requestInvalid());
  if (!draft.draftId.empty()) {
    if (messageAccount(draft.draftId) != draft.accountId) return fail(requestInvalid());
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

Status mcpManager::validateMCPDraft(bool send, const Draft& draft) {
  return velmora::validateMCPDraft(store(), now(), send, draft);
}

Result<Task> updateMCPTask(Store& store, std::chrono::system_clock::time_point now, const taskInput& input,
                           const std::string& taskId, const std::string& expectedUpdatedAt) {
  std::string stamp = nextTaskStamp(now, expectedUpdatedAt);
  std::optional<std::string> thread;
  if (!input.threadId.empty()) thread = input.threadId;
  {
    Conn c = store.writer();
    auto changed = c->run(
        "UPDATE tasks SET title = ?, notes = ?, status = ?, due_date = ?, thread_id = ?, updated_at = ? "
        "WHERE id = ? AND source = 'local' AND updated_at = ?",
        trimSpace(input.title), input.notes, input.status, input.dueDate, thread, stamp, taskId, expectedUpdatedAt);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(taskChanged());
  }
  return store.localTask(taskId);
}

Status mcpManager::validateMCPWriteTarget(const std::string& tool, const std::string& canonical) {
  if (tool == "delete_task") {
    auto w = decodedCanonical<mcpTaskDelete>(canonical);
    return sameLocalTask(store(), w.taskId, w.expectedUpdatedAt);
  }
  if (tool == "create_task" || tool == "update_task") {
    auto w = decodedCanonical<mcpTaskWrite>(canonical);
    if (auto s = threadExists(store(), w.task.threadId); !s) return s;
    if (tool == "update_task") return sameLocalTask(store(), w.taskId, w.expectedUpdatedAt);
    return {};
  }
  if (tool == "create_event" || tool == "update_event" || tool == "delete_event") {
    std::string accountId = tool == "create_event"   ? decodedCanonical<mcpEventCreate>(canonical).accountId
                            : tool == "update_event" ? decodedCanonical<mcpEventUpdate>(canonical).accountId
                                                     : decodedCanonical<mcpEventDelete>(canonical).accountId;
    auto settings = store().AccountSettings(accountId);
    if (!settings || settings->authType != "google") return fail(requestInvalid());
    return calendarWriteTarget(*this);
  }
  if (tool == "delete_draft") {
    auto w = decodedCanonical<mcpDraftDelete>(canonical);
    Draft d;
    d.accountId = w.accountId;
    d.draftId = w.draftId;
    return validateMCPDraft(false, d);
  }
  auto w = decodedCanonical<mcpDraftWrite>(canonical);
  return validateMCPDraft(tool == "send_email", draftOf(w.draft));
}

Result<json::Encoded> mcpManager::dispatchMCPWrite(const ToolContext& ctx, const std::string& tool,
                                                   const std::string& canonical) {
  if (tool == "delete_task") {
    auto w = decodedCanonical<mcpTaskDelete>(canonical);
    Conn c = store().writer();
    auto removed = c->run("DELETE FROM tasks WHERE id = ? AND source = 'local' AND updated_at = ?", w.taskId,
                          w.expectedUpdatedAt);
    if (!removed) return fail(removed.error());
    if (*removed != 1) return fail(taskChanged());
    return json::encode(deletedTask{true, w.taskId});
  }
  if (tool == "create_task") {
    auto w = decodedCanonical<mcpTaskWrite>(canonical);
    auto task = store().saveTask("", taskOf(w.task), now());
    if (!task) return fail(task.error());
    return json::encode(*task);
  }
  if (tool == "update_task") {
    auto w = decodedCanonical<mcpTaskWrite>(canonical);
    auto task = store().localTask(w.taskId);
    if (!task) return fail(task.error());
    if (task->updatedAt != w.expectedUpdatedAt) return fail(taskChanged());
    auto updated = updateMCPTask(store(), now(), taskOf(w.task), w.taskId, w.expectedUpdatedAt);
    if (!updated) return fail(updated.error());
    return json::encode(*updated);
  }
  if (tool == "create_event" || tool == "update_event" || tool == "delete_event")
    return calendarWrite(*this, ctx, tool, canonical);
  if (tool == "delete_draft") {
    auto w = decodedCanonical<mcpDraftDelete>(canonical);
    Draft d;
    d.accountId = w.accountId;
    d.draftId = w.draftId;
    if (auto s = validateMCPDraft(false, d); !s) return fail(s.error());
    if (auto s = syncer().DeleteDraft(w.draftId); !s) return fail(s.error());
    return json::encode(deletedDraft{});
  }
  if (tool == "create_draft" || tool == "update_draft" || tool == "send_email") {
    auto w = decodedCanonical<mcpDraftWrite>(canonical);
    Draft d = draftOf(w.draft);
    bool send = tool == "send_email";
    if (auto s = validateMCPDraft(send, d); !s) return fail(s.error());
    if (send) {
      if (auto s = syncer().Send(d); !s) return fail(s.error());
      return json::encode(accepted{});
    }
    auto saved = syncer().SaveDraft(d);
    if (!saved) return fail(saved.error());
    return json::encode(savedDraft{*saved});
  }
  return fail(requestInvalid());
}

}  // namespace velmora
