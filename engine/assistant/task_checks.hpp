#pragma once
// Task checks: whether Zorvi has looked at the latest message of a conversation for tasks, and
// with what outcome. A conversation's state is its fingerprint: the SHA-256 of its check context
// (the latest message only, as the assistant would show it). The fingerprint is kept in three
// tables (recommendation runs, task checks, proposals) and compared across them, so its form
// must never change.
#include <chrono>
#include <cstdint>
#include <string>

#include "assistant/context_records.hpp"
#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/json/record.hpp"

namespace velmora {
class Store;
}

namespace velmora::assistant {

// The outcome of one check of a conversation's latest message.
struct TaskCheck {
  std::string threadId, status, reason, checkedAt;
  std::int64_t proposalCount = 0;
  void describe(json::Fields& f) {
    f("threadId", threadId)("status", status)("reason", reason, json::omitEmpty)("checkedAt", checkedAt)(
        "proposalCount", proposalCount);
  }
};

// A conversation's state at one moment: its fingerprint, and the thread and account it names.
struct TaskCheckKey {
  std::string fingerprint, threadId, accountId;
};

// The fingerprint of a context of exactly one thread (64 lower-case hexadecimal characters);
// any other context is an invalid request.
Result<TaskCheckKey> taskFingerprint(const ManagedContext& context);

// The account's address, trimmed and case-folded; the store's no-row error for an unknown account.
Result<std::string> threadOwnerEmail(Store& store, const std::string& accountId);

// The one-thread context of a conversation's latest message that every fingerprint is taken
// from; not found for an unknown thread, an invalid request when its latest message has no text.
Result<ManagedContext> taskCheckContext(Store& store, const std::string& threadId);

// The fingerprint of the conversation as it stands now.
Result<TaskCheckKey> currentTaskCheckKey(Store& store, const std::string& threadId);

struct TaskClaim {
  bool claimed = false;
  std::string reason;  // "duplicate" when not claimed
};

// Claims a recommendation run for the key's latest message, once; a message whose stored check
// was "not_checked" for "budget" may be claimed again.
Result<TaskClaim> claimTaskRecommendationDetailed(Store& store, const TaskCheckKey& key,
                                                  std::chrono::system_clock::time_point now);

struct SavedTaskCheck {
  TaskCheck check;  // given even when the write failed
  Status written;
};

// Stores the outcome for the key's fingerprint, replacing an earlier one. With `releaseClaim` the
// same write deletes the fingerprint's run row, so a run that ended without checking the message
// leaves it to be checked again.
SavedTaskCheck saveTaskCheck(Store& store, const TaskCheckKey& key, const std::string& status,
                             const std::string& reason, std::int64_t proposalCount,
                             std::chrono::system_clock::time_point now, bool releaseClaim = false);

// 500 with {"error": the sentence, "taskCheck": the record} and a newline; nothing is logged.
void respondTaskCheckError(http::ResponseWriter& w, const std::string& sentence, const TaskCheck& check);

// GET /ai/task-checks and GET /ai/task-review-candidates.
void taskChecks(Store& store, http::ResponseWriter& w);
void taskReviewCandidates(Store& store, http::ResponseWriter& w);

}  // namespace velmora::assistant
