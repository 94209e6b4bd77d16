#pragma once
// Event writes and the in-process calendar calls they ride on, shared by the agent's calendar tools
// and the assistant's approved event actions. Writes run the planner's calendar routes in process,
// so they pass exactly the checks and Google requests of the routes the user interface calls; only
// the deletion talks to Google itself, after an entity-tag check.
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora {

class planner;

// The answer when no planner carries the calendar.
Error calendarUnavailable();

// "/calendar/<account>" followed by `rest`.
std::string calendarTarget(const std::string& accountId, const std::string& rest);

// The account's calendars; `token`, when given, receives the access token used.
Result<std::vector<calendarResource>> accountCalendars(const planner& plan, std::stop_token stop,
                                                       const std::string& accountId, std::string* token = nullptr);

// Runs one of the planner's calendar routes in process on a private router; a status outside
// 200-299 is "invalid request: calendar tool could not complete", never the route's own text.
Result<nlohmann::json> callCalendarRoute(planner* plan, std::stop_token stop, std::string_view method,
                                         const std::string& target, std::string body);

// A route's JSON answer as an encoded reply.
Result<json::Encoded> encodedReply(const Result<nlohmann::json>& r);

// Deletes an event after checking that it still carries the entity tag the caller read.
Result<json::Encoded> deleteUnchangedEvent(planner* plan, std::stop_token stop, const std::string& accountId,
                                           const std::string& calendarId, const std::string& eventId,
                                           const std::string& etag, bool sendInvitations);

// Whether event writes can reach the calendar at all; checked before a write is recorded.
Status calendarWriteTarget(planner* plan);

// Executes a direct event write from its canonical arguments.
Result<json::Encoded> calendarWrite(planner* plan, std::stop_token stop, const std::string& tool,
                                    const std::string& canonical);

}  // namespace velmora
