#pragma once
// The proposal queue's records and rules: work that the assistant or an outside agent wants done
// on the user's tasks, reminders, drafts or calendar waits here as a proposal until the user
// approves or dismisses it. The store keeps the queue (store_proposals.cpp); this header holds the
// records, the payload of task changes, the de-duplication key and the version.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace velmora {

inline constexpr std::string_view kProposalPending = "pending";
inline constexpr std::string_view kProposalApproved = "approved";
inline constexpr std::string_view kProposalDismissed = "dismissed";
inline constexpr std::string_view kProposalSourceAI = "ai";
inline constexpr std::string_view kProposalSourceAgent = "mcp";
// Pending proposals that agents may have waiting at once; a further one is refused.
inline constexpr std::int64_t kMaxPendingAgentProposals = 500;

struct Proposal {
  std::string version, id, kind, title, accountId, threadId, source;
  json::Raw payload;
  std::string state;
  json::Raw result;
  std::string createdAt, reason, evidence, deferredUntil;
  // The task-check fingerprint the assistant made the suggestion under; never sent.
  std::string checkFingerprint;
  void describe(json::Fields& f) {
    f("version", version)("id", id)("kind", kind)("title", title)("accountId", accountId, json::omitEmpty)(
        "threadId", threadId, json::omitEmpty)("source", source)("payload", payload)("state", state)(
        "result", result, json::omitEmpty)("createdAt", createdAt)("reason", reason, json::omitEmpty)(
        "evidence", evidence, json::omitEmpty)("deferredUntil", deferredUntil, json::omitEmpty);
  }
};

struct proposalInput {
  std::string reason, evidence, kind, title, accountId, threadId, source;
  json::Raw payload;
  // Set only by callers inside the engine.
  std::string checkFingerprint, refinementId;
  void describe(json::Fields& f) {
    f("reason", reason, json::omitEmpty)("evidence", evidence, json::omitEmpty)("kind", kind)("title", title)(
        "accountId", accountId)("threadId", threadId)("source", source)("payload", payload);
  }
};

// The payload of "task_update" and "task_complete": a change pinned to the task's update stamp
// as the suggester saw it. A completion carries only the task id, thread id and stamp.
struct taskMutation {
  std::string taskId, title, notes, status, dueDate, threadId, expectedUpdatedAt;
  void describe(json::Fields& f) {
    f("taskId", taskId)("title", title, json::omitEmpty)("notes", notes, json::omitEmpty)(
        "status", status, json::omitEmpty)("dueDate", dueDate, json::omitEmpty)("threadId", threadId)(
        "expectedUpdatedAt", expectedUpdatedAt);
  }
};

// Checks that belong to other parts of the engine: reading a recipient field as the composer
// does, and the calendar's rules for a new event (given the payload and the proposal's account).
// The composition root fills them in; left empty, only the store's own limits apply.
struct ProposalChecks {
  std::function<Status(std::string_view field)> recipients;
  std::function<bool(std::string_view payload, const std::string& accountId)> meeting;
};

// Case-folded, white-space runs as single blanks, no blanks at either end.
std::string normalizeTaskTitle(std::string_view title);

// The de-duplication key (64 hex characters) of an assistant proposal about a thread; empty for
// every other proposal and for drafts and events.
std::string proposalDedupKey(const proposalInput& input);

// The lower-case hexadecimal SHA-256 of the payload bytes as stored.
std::string proposalVersion(std::string_view payload);

// The members a payload holds; one that does not decode gives what was decoded, and no error.
taskMutation decodeTaskMutation(std::string_view payload);

}  // namespace velmora
