// The assistant actions' steps of a generation request: the replay of a request id, the read-all
// shortcut, the accounts and capability the model is told about, the calendar lookups with their
// second model call, and the preparation, running and receipt of the reply's actions.
#include <algorithm>

#include "assistant/actions.hpp"
#include "assistant/generation.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

struct ActionSteps {
  std::vector<PreparedAction> prepared;
  bool ran = false;
};

namespace {

bool isLookup(const json::Raw& action) {
  AssistantAction a;
  if (!json::decode(action.text, a)) return false;
  return isLookupKind(a.kind);
}

void answerStored(http::ResponseWriter& w, const std::string& stored) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(stored + "\n");
}

}  // namespace

bool Generation::replayActionRequest() {
  if (req.requestId.empty()) return true;
  auto stored = service.actions().replayActionRequest(req);
  if (!stored) return answerError(stored.error());
  if (!*stored) return true;
  answerStored(w, **stored);
  return false;
}

bool Generation::markVisibleUnread() {
  auto outcome = service.actions().markVisibleUnread(r.stop, req);
  if (!outcome.handled) return true;
  if (outcome.error) return answerError(*outcome.error);
  answerStored(w, outcome.answer.text);
  return false;
}

bool Generation::advertiseActions() {
  if (req.requestId.empty()) return true;
  auto accounts = service.actions().actionAccounts(req);
  if (!accounts) return answerError(accounts.error());
  context.accounts = std::move(*accounts);
  managed.capabilities.push_back("assistant_actions_v1");
  return true;
}

bool Generation::runCalendarLookups() {
  std::size_t lookups = std::count_if(reply.actions.begin(), reply.actions.end(), isLookup);
  if (lookups == 0) return true;
  if (req.requestId.empty() || req.mode != "chat" || !req.includeCalendar || lookups != reply.actions.size() ||
      lookups > 2)
    return invalid();
  Actions& actions = service.actions();
  managed.context.events.clear();
  for (const auto& raw : reply.actions) {
    AssistantAction a;
    if (auto s = json::decode(raw.text, a); !s) return invalid();
    Status done = a.kind == "check_availability" ? actions.checkActionAvailability(r.stop, managed, a, req)
                                                 : actions.findActionEvents(r.stop, managed, a, req);
    if (!done) return answerError(done.error());
  }
  for (const auto& e : managed.context.events)
    sources.push_back(Source{e.id, "calendar_event", e.summary, "", e.accountId, "", e.calendarId, e.start, e.end});
  // Up to 20 events and 40 busy intervals more can pass the budget: the record is fitted again,
  // which trims them first and keeps the sources in step.
  auto fitted = fitAIContext(std::move(sources), managed.context);
  sources = std::move(fitted.sources);
  ManagedResponse second;
  if (!callService(second)) return say("Zorvi could not finish checking your calendar. No action was taken.");
  reply = std::move(second);
  return true;
}

bool Generation::prepareActions() {
  if (!actions) actions = std::make_shared<ActionSteps>();
  auto prepared = service.actions().prepareActions(r.stop, reply.actions, req, managed.context);
  if (!prepared) return answerError(prepared.error());
  actions->prepared = std::move(*prepared);
  return true;
}

bool Generation::runActions() {
  if (!actions || actions->prepared.empty()) return true;
  Actions& run = service.actions();
  auto results = run.runActions(r.stop, actions->prepared, req);
  if (!results) return answerError(results.error());
  actions->ran = true;
  answer.actions.clear();
  for (const auto& result : *results) answer.actions.push_back(json::Raw{json::encode(result).text});
  answer.text = run.unreadReadback(*results, summarizeZORVIActions(*results), req);
  if (!saved.empty()) answer.text += "\nTask suggestions are ready for review.";
  return true;
}

bool Generation::saveReceipt() {
  if (!actions || !actions->ran) return true;
  // Written whatever became of the request: the actions ran.
  if (auto s = service.actions().saveResponse(req.requestId, json::encode(answer).text,
                                              "The action ran, but its receipt could not be saved. Check the target "
                                              "before retrying.");
      !s)
    return answerError(s.error());
  return true;
}

}  // namespace velmora::assistant
