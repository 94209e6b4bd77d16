// The checks of a generation request before any context is read: its members and limits, the
// screen it was made on, the switches of the settings and the sign-in.
#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include <set>

#include "assistant/generation.hpp"
#include "assistant/history.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

namespace {

// The pattern is compiled once, on first use. An id of 7 characters, or one containing a space, is
// refused.
bool validRequestId(const std::string& id) {
  static const RE2 pattern("^[A-Za-z0-9_.:-]{8,128}$");
  return RE2::FullMatch(id, pattern);
}

bool briefOrChat(const std::string& mode) { return mode == "brief" || mode == "chat"; }

}  // namespace

// A request without a screen is valid. Once a screen is given, its view must be one of the four
// names, even if everything else is empty.
bool validAppContext(const std::optional<AppContext>& app) {
  if (!app) return true;
  const AppContext& a = *app;
  if (a.view != "mail" && a.view != "tasks" && a.view != "calendar" && a.view != "assistant") return false;
  // The lengths, counted in bytes, are limited before any date or zone lookup sees the text; 10
  // bytes is just enough for a date such as 2024-05-31.
  if (a.mailbox.size() > 16 || a.selectedDate.size() > 10 || a.timeZone.size() > 100 || a.calendarView.size() > 8)
    return false;
  static const std::set<std::string> mailboxes = {"inbox", "sent", "drafts", "archive", "trash", "spam", "starred"};
  if (!a.mailbox.empty() && (a.view != "mail" || !mailboxes.contains(a.mailbox))) return false;
  if (a.view != "calendar" && (!a.selectedDate.empty() || !a.calendarView.empty())) return false;
  if (!a.selectedDate.empty() && !validCalendarDate(a.selectedDate)) return false;
  if (!a.calendarView.empty() && a.calendarView != "day" && a.calendarView != "week" && a.calendarView != "month")
    return false;
  if (!a.timeZone.empty() && !loadZone(a.timeZone)) return false;
  return true;
}

bool Generation::checkRequest() {
  if (!http::decode(w, r, req)) return false;
  const std::string& mode = req.mode;
  if (mode != "brief" && mode != "tasks" && mode != "reply" && mode != "schedule" && mode != "chat") return invalid();
  // The id is optional, but giving one in any mode other than chat refuses the request.
  if (!req.requestId.empty() && (mode != "chat" || !validRequestId(req.requestId))) return invalid();
  if (req.actionAccountId.size() > 256) return invalid();
  if (!validAIHistoryInput(req.history) || (!req.history.empty() && mode != "chat")) return invalid();
  // An automatic run may not bring its own instructions, because claimAutomaticRun later puts the
  // fixed text in their place.
  if (req.automatic && (mode != "tasks" || req.threadId.empty() || !req.instructions.empty())) return invalid();
  if (req.threadId.size() > 2048 || req.instructions.size() > 1000 || req.timeZone.size() > 100) return invalid();
  if (!validAppContext(req.appContext)) return say("Check the current screen context and try again.");
  if (!briefOrChat(mode) && (req.searchMail || !req.accounts().empty() || req.includeTasks || req.includeCalendar ||
                             !req.timeZone.empty()))
    return invalid();
  if (req.accounts().size() > 20 || (!req.accounts().empty() && !req.searchMail)) return invalid();
  // Cleaning comes before the empty test, so a chat message that has nothing left after cleaning
  // is refused like a blank one.
  instructions = sanitizeAIText(req.instructions, 1000);
  if (mode == "chat" && instructions.empty()) return say("Type a message before chatting with Zorvi.");
  // The request's time zone goes with the calendar: it must load when the calendar is included and
  // must be empty otherwise, so "Europe/Paris" without includeCalendar is invalid.
  if (req.includeCalendar) {
    if (!loadZone(req.timeZone)) return say("Choose a valid time zone before including your calendar.");
  } else if (!req.timeZone.empty()) {
    return invalid();
  }
  return true;
}

bool Generation::readSwitches() {
  auto read = service.settings().read();
  if (!read) return answerError(read.error());
  settings = *read;
  now = config.now();
  // The inputs must be filled before the switches are tested, since answerRecommendationsOff
  // builds a context from them. The automatic case is tested first because its answer also carries
  // a task check.
  inputs = ContextInputs{config.store, config.proposals, config.dayEvents, config.demo, Instant(now)};
  if (req.automatic && (!settings.enabled || !settings.taskRecommendationsEnabled))
    return answerRecommendationsOff();
  if (!settings.enabled) return say("Turn on Brisel AI in Settings before generating.");
  return true;
}

bool Generation::checkReadiness() {
  // The two tests work as a pair. A calendar snapshot is accepted only from the calendar view with
  // includeCalendar set, and a request with both of those must bring one.
  if (req.calendarContext && (!req.includeCalendar || !req.appContext || req.appContext->view != "calendar" ||
                              !briefOrChat(req.mode)))
    return invalid();
  if (req.includeCalendar && req.appContext && req.appContext->view == "calendar" && !req.calendarContext)
    return say("Refresh the visible calendar in Brisel before asking Zorvi about calendar events.");
  if (config.demo) return say("Brisel AI is unavailable in demo mode.");
  auto stored = service.accessToken();
  if (!stored) return answerError(stored.error());
  // An empty token is not a read error but means that no account is connected, so it gets its own
  // sentence.
  if (stored->empty()) return say("Connect your Brisel AI account in Settings first.");
  token = std::move(*stored);
  // Brief and chat may go on without a conversation; the other three modes work on one.
  if ((req.mode == "tasks" || req.mode == "reply" || req.mode == "schedule") && req.threadId.empty())
    return say("Choose an email first.");
  return true;
}

}  // namespace velmora::assistant
