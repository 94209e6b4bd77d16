// The assistant actions' steps of a generation request. Until actions exist a request never
// replays, marks nothing read by itself and advertises no action; a reply that asks for calendar
// lookups is refused, and any other action of a reply is left unrun.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "assistant/generation.hpp"

namespace velmora::assistant {

namespace {

bool isLookup(const json::Raw& action) {
  auto j = nlohmann::json::parse(action.text, nullptr, false);
  if (!j.is_object()) return false;
  auto kind = j.value("kind", std::string());
  return kind == "find_events" || kind == "check_availability";
}

}  // namespace

bool Generation::replayActionRequest() { return true; }

bool Generation::markVisibleUnread() { return true; }

bool Generation::advertiseActions() { return true; }

bool Generation::runCalendarLookups() {
  std::size_t lookups = std::count_if(reply.actions.begin(), reply.actions.end(), isLookup);
  if (lookups == 0) return true;
  if (req.requestId.empty() || req.mode != "chat" || !req.includeCalendar || lookups != reply.actions.size() ||
      lookups > 2)
    return invalid();
  return say("Zorvi could not finish checking your calendar. No action was taken.");
}

bool Generation::prepareActions() { return true; }

bool Generation::runActions() { return true; }

bool Generation::saveReceipt() { return true; }

}  // namespace velmora::assistant
