/*
 * Holds the data of one generation on its way in, out and back. GenerateRequest is decoded from
 * the page's request, ManagedRequest is what the service receives, and ManagedResponse takes its
 * answer; AppContext and HistoryTurn appear in both requests. The describe methods pair JSON names
 * with fields, so changing a quoted name changes the format on the wire. The records enforce no
 * limits themselves, so the checks of Generation have to run before their values are relied on.
 */
#pragma once
// What the web page sends to ask Zorvi for something, what goes to the hosted service, and what
// comes back.
#include <optional>
#include <string>
#include <vector>

#include "assistant/context_records.hpp"
#include "assistant/mail_search.hpp"
#include "assistant/suggestion_records.hpp"
#include "core/json/record.hpp"

namespace velmora::assistant {

// An empty member other than view counts as not given. validAppContext ties the rest to the view:
// mailbox needs "mail", selectedDate and calendarView need "calendar", and timeZone may come with
// any view.
struct AppContext {
  std::string view, mailbox, selectedDate, timeZone, calendarView;
  void describe(json::Fields& f) {
    f("view", view)("mailbox", mailbox, json::omitEmpty)("selectedDate", selectedDate, json::omitEmpty)(
        "timeZone", timeZone, json::omitEmpty)("calendarView", calendarView, json::omitEmpty);
  }
};

struct HistoryTurn {
  std::string role, text;
  std::vector<std::string> sourceIds, proposalIds;
  void describe(json::Fields& f) {
    f("role", role)("text", text)("sourceIds", sourceIds, json::omitEmpty)("proposalIds", proposalIds,
                                                                            json::omitEmpty);
  }
};

// Which members may be set together depends on mode, and checkRequest and checkReadiness enforce
// it. For example, automatic needs mode "tasks", a threadId and empty instructions, while
// searchMail and includeCalendar are refused outside "brief" and "chat".
struct GenerateRequest {
  std::optional<MailScope> mailContext;
  std::string requestId, actionAccountId;
  std::vector<HistoryTurn> history;
  std::string mode;
  bool automatic = false;
  std::string threadId, instructions;
  bool searchMail = false;
  std::optional<std::vector<std::string>> accountIds;
  bool includeTasks = false, includeCalendar = false;
  std::string timeZone;
  std::optional<CalendarSnapshot> calendarContext;
  std::optional<AppContext> appContext;
  void describe(json::Fields& f) {
    f("mailContext", mailContext)("requestId", requestId)("actionAccountId", actionAccountId)("history", history)(
        "mode", mode)("automatic", automatic)("threadId", threadId)("instructions", instructions)(
        "searchMail", searchMail)("accountIds", accountIds)("includeTasks", includeTasks)(
        "includeCalendar", includeCalendar)("timeZone", timeZone)("calendarContext", calendarContext)(
        "appContext", appContext);
  }
  // A missing list and an empty one both give an empty vector, so the checks treat them alike. The
  // result is a copy.
  std::vector<std::string> accounts() const { return accountIds.value_or(std::vector<std::string>{}); }
};

struct ManagedRequest {
  std::vector<std::string> capabilities;
  std::string currentTime;
  std::vector<HistoryTurn> history;
  std::string mode;
  ManagedContext context;
  std::string instructions;
  std::string schemaVersion = "v1";
  std::optional<AppContext> appContext;
  void describe(json::Fields& f) {
    f("capabilities", capabilities, json::omitEmpty)("currentTime", currentTime)("history", history,
                                                                                 json::omitEmpty)("mode", mode)(
        "context", context)("instructions", instructions)("schemaVersion", schemaVersion)("appContext", appContext,
                                                                                          json::omitEmpty);
  }
};

struct ManagedResponse {
  std::vector<json::Raw> actions;
  std::string text;
  // The JSON name is sourceIDs here but sourceIds in a history turn; the spellings are not
  // interchangeable.
  std::vector<std::string> sourceIDs;
  std::vector<Suggestion> suggestions;
  void describe(json::Fields& f) {
    f("actions", actions)("text", text)("sourceIDs", sourceIDs)("suggestions", suggestions);
  }
};

// The checked instructions and screen of a request, and whether the request reads only the
// unread mail of the visible view.
bool validAppContext(const std::optional<AppContext>& app);

}  // namespace velmora::assistant
