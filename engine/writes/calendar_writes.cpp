/*
 * Carries out event writes for callers that hold a planner and canonical arguments. calendarWrite
 * chooses by tool name: creations and updates are copied into a planner record, encoded as JSON
 * and answered by callCalendarRoute, whose result encodedReply turns into the reply. Deletions go
 * to deleteUnchangedEvent, which reads the event before it removes it. Both paths refuse a null
 * planner themselves, so calendarWrite hands the pointer on unchecked. Nothing is remembered
 * between calls.
 */
#include "writes/calendar_writes.hpp"

#include "core/attachments/file_cache.hpp"
#include "core/http/router.hpp"
#include "core/https_client/https_client.hpp"
#include "core/https_client/provider_failures.hpp"
#include "planner/planner.hpp"
#include "writes/write_records.hpp"

namespace velmora {

namespace {

using Json = nlohmann::json;

// The reply to a finished deletion, encoded as an object with deleted set to true and the id of
// the removed event.
struct deletedEvent {
  bool deleted = true;
  std::string eventId;
  void describe(json::Fields& f) { f("deleted", deleted)("eventId", eventId); }
};

}  // namespace

Error calendarUnavailable() { return problem("Google Calendar is not available in this version of the engine yet."); }

// Only the account id is encoded here. `rest` is appended as it stands, so a caller must encode
// any id it puts there, as the update branch of calendarWrite does.
std::string calendarTarget(const std::string& accountId, const std::string& rest) {
  return "/calendar/" + web::urlEncode(accountId) + rest;
}

Result<std::vector<calendarResource>> accountCalendars(const planner& plan, std::stop_token stop,
                                                       const std::string& accountId, std::string* token) {
  auto authorization = plan.calendarToken(accountId);
  if (!authorization) return fail(authorization.error());
  // Set before the calendars are fetched, so the caller's string is filled even when the listing
  // fails; when authorization fails it stays untouched.
  if (token) *token = *authorization;
  return plan.calendarResources(stop, *authorization);
}

Result<Json> callCalendarRoute(planner* plan, std::stop_token stop, std::string_view method, const std::string& target,
                               std::string body) {
  if (!plan) return fail(calendarUnavailable());
  http::Router router;
  plan->calendarRoutes(router);
  auto answer = router.serveInProcess(method, target, std::move(body), stop);
  if (answer.status < 200 || answer.status > 299) return fail(invalidRequest("calendar tool could not complete"));
  // With exceptions turned off, malformed or empty text yields a discarded value instead of a
  // throw. A successful status without a JSON body is therefore still reported as a failure.
  Json value = Json::parse(answer.body, nullptr, false);
  if (value.is_discarded()) return fail(invalidRequest("calendar tool could not complete"));
  return value;
}

Result<json::Encoded> encodedReply(const Result<Json>& r) {
  if (!r) return fail(r.error());
  Json copy = *r;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on it.
  return json::Encoded{json::encode(json::Raw{copy.dump(-1, ' ', false, Json::error_handler_t::replace)}).text};
}

// Looks at the pointer alone: no account, token or network is tried, so success does not promise
// that the write will go through.
Status calendarWriteTarget(planner* plan) {
  if (!plan) return fail(calendarUnavailable());
  return {};
}

// The order matters: the calendar must be listed as writable, then the event is read and compared,
// and only then is the deletion sent. Each step returns on failure, so a refusal before the last
// step leaves the event in place.
Result<json::Encoded> deleteUnchangedEvent(planner* calendar, std::stop_token stop, const std::string& accountId,
                                           const std::string& calendarId, const std::string& eventId,
                                           const std::string& etag, bool sendInvitations) {
  if (!calendar) return fail(calendarUnavailable());
  const planner& plan = *calendar;
  std::string token;
  auto calendars = accountCalendars(plan, stop, accountId, &token);
  if (!calendars) return fail(calendars.error());
  bool writable = false;
  // One entry must both match the id and be writable. An unknown calendar, a read-only one and an
  // empty list all end in the same refusal.
  for (const auto& c : *calendars) writable = writable || (c.id == calendarId && c.writable);
  if (!writable) return fail(requestInvalid());
  calendarEvent current;
  std::string address = plan.calendarURL(planner::eventsPath(calendarId, eventId));
  if (auto read = plan.requestJSON(stop, "GET", address, token, std::nullopt, current); !read)
    return fail(read.error());
  // Someone changed the event since the agent read it: nothing is deleted.
  if (current.id != eventId || current.etag != etag) return fail(problem(kEventChanged));
  // If-Match makes the server compare the entity tag again at the moment of deletion, which covers
  // a change made after the read above. The response body is ignored, since the reply is built
  // from the event id.
  auto removed = plan.requestWithHeaders(
      stop, "DELETE",
      plan.calendarURL(planner::eventsPath(calendarId, eventId), {{"sendUpdates", sendInvitations ? "all" : "none"}}),
      token, std::nullopt, [](std::string_view) -> Status { return {}; }, {{"If-Match", etag}});
  if (!removed) {
    // An unreachable provider keeps its own message; every other failure gets one fixed text that
    // does not claim whether the event is gone.
    if (removed.error().text() == kProviderUnreachable) return fail(removed.error());
    return fail(Error{"calendar deletion could not be confirmed"});
  }
  return json::encode(deletedEvent{true, eventId});
}

// Expects text produced by decodeMCPWrite for the same tool, because the limits on the arguments
// are not checked again here.
Result<json::Encoded> calendarWrite(planner* plan, std::stop_token stop, const std::string& tool,
                                    const std::string& canonical) {
  if (tool == "create_event") {
    mcpEventCreate w;
    (void)json::decode(canonical, w);
    meetingInput input = meetingOf(w.event);
    // The id is the first 32 of the 64 hexadecimal digits, derived from the request id alone, so
    // repeating a request yields the same event id and the same conference request id.
    input.id = sha256Hex("mcp-event:" + w.requestId).substr(0, 32);
    input.accountId = w.accountId;
    input.conferenceRequestId = input.id;
    return encodedReply(callCalendarRoute(plan, stop, "POST", calendarTarget(w.accountId, "/events"), json::encode(input).text));
  }
  if (tool == "update_event") {
    mcpEventUpdate w;
    (void)json::decode(canonical, w);
    const auto& e = w.event;
    meetingUpdateInput input;
    input.calendarId = e.calendarId;
    input.etag = e.etag;
    input.summary = e.summary;
    // Absent members stay absent (unchanged); present ones, even empty, are sent.
    input.description = e.description;
    input.location = e.location;
    input.guests = e.guests;
    input.colorId = e.colorId;
    input.sendInvitations = e.sendInvitations;
    input.start = e.start;
    input.end = e.end;
    input.timeZone = e.timeZone;
    input.startDate = e.startDate;
    input.endDate = e.endDate;
    input.addGoogleMeet = e.addGoogleMeet;
    // Derived from the request id as well, but under another prefix and at full length, so it
    // differs from the id a creation would get for the same request.
    input.conferenceRequestId = sha256Hex("mcp-conference:" + w.requestId);
    return encodedReply(callCalendarRoute(plan, stop, "PATCH",
                                       calendarTarget(w.accountId, "/events/" + web::urlEncode(w.eventId)),
                                       json::encode(input).text));
  }
  // Reached for every tool name not matched above, so callers must pass only the three event
  // tools.
  mcpEventDelete w;
  (void)json::decode(canonical, w);
  return deleteUnchangedEvent(plan, stop, w.accountId, w.calendarId, w.eventId, w.etag, w.sendInvitations);
}

}  // namespace velmora
