// The task check of a "tasks" request and the automatic recommendation run: its start value, the
// recorded outcomes, the lock and switches around an automatic run and its claim.
//
// The conversation's fingerprint is taken once, from its check context, before the model is
// asked: the claim, the stored outcome and the proposals all carry that one value, so a message
// that arrives during the call is not counted as seen, and every reader (which fingerprints the
// check context too) finds the outcome.
#include <date/date.h>

#include "assistant/generation.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

namespace {

constexpr const char* kAutomaticInstructions =
    "Recommend only clear, actionable tasks requested of the recipient in the latest email. Ignore newsletters, "
    "promotions, automated receipts, completed requests and requests made only in quoted history. Return no "
    "suggestions if there is no clear next step. Use a short action title and include a due date only if explicitly "
    "supported. Review supplied related tasks first: propose update or complete only with an exact supporting "
    "excerpt from the supplied latest message; a reply or acknowledgement alone never completes work. For "
    "update/complete use targetTaskID exactly as supplied and cite the email sourceID.";

std::string utcMillis(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::milliseconds>(t));
}

struct NothingNew {
  std::string text;
  std::vector<Source> sources;
  std::vector<Proposal> proposals;
  std::optional<TaskCheck> taskCheck;
  void describe(json::Fields& f) { f("text", text)("sources", sources)("proposals", proposals)("taskCheck", taskCheck); }
};

}  // namespace

bool Generation::answerRecommendationsOff() {
  if (!buildContext(inputs, req, r.stop)) return say("Automatic task recommendations are off.");
  TaskCheck off{req.threadId, "not_checked", "disabled", utcMillis(now), 0};
  if (auto key = currentTaskCheckKey(*config.store, req.threadId))
    off = saveTaskCheck(*config.store, *key, "not_checked", "disabled", 0, config.now()).check;
  respondTaskCheckError(w, "Automatic task recommendations are off.", off);
  return false;
}

void Generation::startTaskCheck() {
  for (const auto& thread : context.threads)
    if (auto key = currentTaskCheckKey(*config.store, thread.id)) checkFingerprints[thread.id] = key->fingerprint;
  if (req.mode != "tasks") return;
  check = TaskCheck{req.threadId, "not_checked", "pending", utcMillis(now), 0};
  auto key = currentTaskCheckKey(*config.store, req.threadId);
  if (key) {
    checkKey = *key;
    checkFingerprints[req.threadId] = key->fingerprint;
  } else {
    checkKeyError = key.error();
  }
}

void Generation::record(const std::string& status, const std::string& reason, std::int64_t count) {
  if (!check) return;
  if (reason == "duplicate") {
    *check = TaskCheck{req.threadId, status, reason, utcMillis(config.now()), 0};
    return;
  }
  if (!checkKey) {
    *check = TaskCheck{req.threadId, status, reason, utcMillis(config.now()), count};
    return;
  }
  // A claimed run that ends without a result gives its claim back in the same write.
  bool release = claimed && (status == "failed" || status == "not_checked");
  *check = saveTaskCheck(*config.store, *checkKey, status, reason, count, config.now(), release).check;
  if (release) claimed = false;
}

bool Generation::recommendationsStillOn() {
  auto again = service.settings().read();
  return again && again->enabled && again->taskRecommendationsEnabled && !r.stop.stop_requested();
}

bool Generation::claimAutomaticRun() {
  if (!req.automatic) return true;
  recommendation = std::unique_lock(service.recommendationMu_);
  if (!recommendationsStillOn()) {
    record("not_checked", "disabled", 0);
    return say("Automatic task recommendations were stopped.");
  }
  if (!checkKey) return answerError(checkKeyError);
  auto claim = claimTaskRecommendationDetailed(*config.store, *checkKey, config.now());
  if (!claim) return answerError(claim.error());
  if (!claim->claimed) {
    record("not_checked", claim->reason, 0);
    http::respondValue(w, NothingNew{"No new task recommendations.", {}, {}, check});
    return false;
  }
  claimed = true;
  instructions = kAutomaticInstructions;
  return true;
}

bool Generation::confirmAutomaticRun() {
  if (!req.automatic || recommendationsStillOn()) return true;
  record("not_checked", "disabled", 0);
  return say("Automatic task recommendations were stopped.");
}

void Generation::countProposals() {
  std::int64_t pending = 0;
  for (const auto& p : saved) pending += p.state == kProposalPending;
  if (pending == 0)
    record("no_action", "", 0);
  else
    record("suggested", "", pending);
}

}  // namespace velmora::assistant
