// POST /ai/generate: the order of the steps. Each step lives with the work it does; see
// generation.hpp.
#include "assistant/generation.hpp"

#include "core/http/respond.hpp"

namespace velmora::assistant {

Generation::Generation(AssistantService& s, http::ResponseWriter& writer, http::Request& request)
    : service(s), config(s.config()), w(writer), r(request) {}

void AssistantService::generate(http::ResponseWriter& w, http::Request& r) {
  Generation g(*this, w, r);
  g.run();
}

// A step that returns false must already have written the response, since nothing is answered
// after the early return.
void Generation::run() {
  if (!checkRequest()) return;
  if (!readSwitches()) return;
  if (!replayActionRequest()) return;
  if (!checkReadiness()) return;
  if (!markVisibleUnread()) return;
  if (!buildRequestContext()) return;
  startTaskCheck();
  if (!claimAutomaticRun()) return;
  applyTone();
  if (!prepareModelRequest()) return;
  // Has to follow prepareModelRequest, which assigns the capability list anew and would wipe the
  // one added here, and precede askModel, which copies the context with its accounts into the
  // request.
  if (!advertiseActions()) return;
  if (!askModel()) return;
  if (!confirmAutomaticRun()) return;
  if (!runCalendarLookups()) return;
  if (!prepareActions()) return;
  if (!saveSuggestions()) return;
  countProposals();
  // Comes before runActions, which replaces the text with the results of the actions; the receipt
  // then stores that final answer.
  buildAnswer();
  if (!runActions()) return;
  if (!saveReceipt()) return;
  respond();
}

bool Generation::invalid() {
  http::respondError(w, requestInvalid());
  return false;
}

bool Generation::say(std::string sentence) {
  http::respondError(w, problem(std::move(sentence)));
  return false;
}

bool Generation::answerError(const Error& error) {
  http::respondError(w, error);
  return false;
}

}  // namespace velmora::assistant
