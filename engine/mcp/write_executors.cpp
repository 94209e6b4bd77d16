// The targets and executors of the agent's direct writes over tasks, drafts and sending; the
// checks and writes the assistant shares are in writes/, the event writes in writes/calendar_writes.
#include "core/store/store.hpp"
#include "mcp/mcp_manager.hpp"
#include "writes/calendar_writes.hpp"
#include "writes/draft_task_writes.hpp"
#include "writes/write_records.hpp"

namespace velmora {

namespace {

// The values are matched to Draft's members by position, so their order must follow Draft's
// declaration. Two swapped members of one type would still compile.
Draft draftOf(const mcpDraftInput& d) {
  return Draft{d.accountId, d.to, d.cc, d.subject, d.body, d.threadId, d.draftId, d.forwardOf};
}

taskInput taskOf(const mcpTaskInput& t) { return taskInput{t.title, t.notes, t.status, t.dueDate, t.threadId}; }

// The stored task must be local and still carry the stamp the caller last read.
Status sameLocalTask(Store& store, const std::string& id, const std::string& expected) {
  auto task = store.localTask(id);
  // A failed read of whatever kind is answered as item not found; taskChanged is kept for a task
  // that was read but carries another stamp.
  if (!task) return fail(itemNotFound());
  if (task->updatedAt != expected) return fail(taskChanged());
  return {};
}

// An empty id passes, because a task need not belong to a thread. A thread that is absent and a
// query that fails are both answered as an invalid request.
Status threadExists(Store& store, const std::string& threadId) {
  if (threadId.empty()) return {};
  Conn c = store.writer();
  auto exists = c->one<bool>("SELECT EXISTS (SELECT 1 FROM threads WHERE id = ?)", threadId);
  if (!exists || !*exists) return fail(requestInvalid());
  return {};
}

// The decode result is dropped because the canonical text was made by encoding this same record
// type in decodeRecord. T must therefore be the type decodeMCPWrite uses for the tool; with
// another type, fields could stay unfilled and nobody would be told.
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
// The member may share the struct's name only while the struct declares no constructor, so keep
// this an aggregate.
struct accepted {
  bool accepted = true;
  void describe(json::Fields& f) { f("accepted", accepted); }
};
struct deletedDraft {
  bool deleted = true;
  void describe(json::Fields& f) { f("deleted", deleted); }
};

}  // namespace

Status mcpManager::validateMCPDraft(bool send, const Draft& draft) {
  return velmora::validateMCPDraft(store(), now(), send, draft);
}

// Checks the target before directWrite claims the request id, so a refusal here leaves no ledger
// row and the same id can be used again. It changes nothing itself, and what it saw may be out of
// date by the time dispatchMCPWrite runs, which is why the executors check again. Tools not
// matched above the end are taken as draft writes, so the name must already have passed
// decodeMCPWrite.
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
    // Each event tool has its own record type, so the text is decoded as the matching one just to
    // reach the account id.
    std::string accountId = tool == "create_event"   ? decodedCanonical<mcpEventCreate>(canonical).accountId
                            : tool == "update_event" ? decodedCanonical<mcpEventUpdate>(canonical).accountId
                                                     : decodedCanonical<mcpEventDelete>(canonical).accountId;
    auto settings = store().AccountSettings(accountId);
    if (!settings || settings->authType != "google") return fail(requestInvalid());
    return calendarWriteTarget(plan());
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

// Runs the write for the one call that owns the request id. An error returned from here does not
// reach the caller as such: directWrite turns it into an "unknown" receipt, since a failed call
// may still have had an effect.
Result<json::Encoded> mcpManager::dispatchMCPWrite(const ToolContext& ctx, const std::string& tool,
                                                   const std::string& canonical) {
  if (tool == "delete_task") {
    auto w = decodedCanonical<mcpTaskDelete>(canonical);
    Conn c = store().writer();
    // The stamp is compared inside the DELETE, so an edit made after validation cannot slip in
    // between a check and the removal.
    auto removed = c->run("DELETE FROM tasks WHERE id = ? AND source = 'local' AND updated_at = ?", w.taskId,
                          w.expectedUpdatedAt);
    if (!removed) return fail(removed.error());
    // No row matches when the task is gone, is not local or has a newer stamp; all three are
    // answered as changed.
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
    // The expected stamp goes along with the write as well, because the comparison above is a
    // separate step and the task could change after it.
    auto updated = updateMCPTask(store(), now(), taskOf(w.task), w.taskId, w.expectedUpdatedAt);
    if (!updated) return fail(updated.error());
    return json::encode(*updated);
  }
  if (tool == "create_event" || tool == "update_event" || tool == "delete_event")
    return calendarWrite(plan(), ctx.stop, tool, canonical);
  if (tool == "delete_draft") {
    auto w = decodedCanonical<mcpDraftDelete>(canonical);
    Draft d;
    d.accountId = w.accountId;
    d.draftId = w.draftId;
    // The draft is validated again because time has passed since the check made before the id was
    // claimed.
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
