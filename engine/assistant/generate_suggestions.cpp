// The reply's suggestions, checked into proposals.
#include "assistant/generation.hpp"
#include "assistant/suggestions.hpp"

namespace velmora::assistant {

bool Generation::saveSuggestions() {
  SuggestionInputs in{config.store, config.planner, config.now(), r.stop, checkFingerprints};
  auto stored = validateAndSave(in, req.mode, reply, sources, &managed.context);
  if (stored) {
    saved = std::move(*stored);
    return true;
  }
  // The outcome is recorded before answering because record rewrites check, which the answer then
  // carries, and gives back the claim of an automatic run. Only "tasks" requests have a check.
  record("failed", "invalid_response", 0);
  if (check) {
    respondTaskCheckError(w, stored.error().text(), *check);
    return false;
  }
  return answerError(stored.error());
}

}  // namespace velmora::assistant
