// The calendar side of the tools. Reads and event writes run the planner's calendar routes in
// process (`callCalendarRoute`), so they pass exactly the checks and Google requests of the routes
// the user interface calls; only the deletion talks to Google itself, after an entity-tag check.
#include "mcp/calendar_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/attachments/file_cache.hpp"
#include "core/web/https_client.hpp"
#include "mcp/tool_reads.hpp"
#include "mcp/write_records.hpp"
#include "planner/planner.hpp"

namespace velmora {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kCalendarsListed = 250;
constexpr std::size_t kCalendarsPerCall = 25;
constexpr std::size_t kEventsListed = 200;
constexpr std::size_t kDescriptionLimit = 2000;

struct accountArguments {
  std::string accountId;
  void describe(json::Fields& f) { f("accountId", accountId); }
};

struct eventsArguments {
  std::string accountId, start, end;
  std::vector<std::string> calendarIds;
  void describe(json::Fields& f) { f("accountId", accountId)("start", start)("end", end)("calendarIds", calendarIds); }
};

struct availabilityArguments {
  std::string accountId, start, end;
  std::vector<std::string> calendarIds, guests;
  void describe(json::Fields& f) {
    f("accountId", accountId)("start", start)("end", end)("calendarIds", calendarIds)("guests", guests);
  }
};

struct availabilityBody {
  std::string start, end;
  std::vector<std::string> calendarIds, guests;
  void describe(json::Fields& f) { f("start", start)("end", end)("calendarIds", calendarIds)("guests", guests); }
};

// The event proposal's arguments: the account, then a new event's members.
struct eventProposalArguments {
  std::string accountId;
  meetingInput event;
  void describe(json::Fields& f) {
    f("accountId", accountId)("id", event.id)("calendarId", event.calendarId)("summary", event.summary)(
        "description", event.description)("start", event.start)("end", event.end)("timeZone", event.timeZone)(
        "location", event.location)("guests", event.guests)("colorId", event.colorId)(
        "sendInvitations", event.sendInvitations)("startDate", event.startDate)("endDate", event.endDate)(
        "addGoogleMeet", event.addGoogleMeet)("conferenceRequestId", event.conferenceRequestId);
  }
};

struct calendarList {
  std::vector<calendarResource> calendars;
  std::vector<calendarEventColor> eventColors;
  bool moreCalendars = false;
  void describe(json::Fields& f) { f("calendars", calendars)("eventColors", eventColors)("moreCalendars", moreCalendars); }
};

struct deletedEvent {
  bool deleted = true;
  std::string eventId;
  void describe(json::Fields& f) { f("deleted", deleted)("eventId", eventId); }
};

Error noPlanner() { return problem("Google Calendar is not available in this version of the engine yet."); }

std::string calendarTarget(const std::string& accountId, const std::string& rest) {
  return "/calendar/" + web::urlEncode(accountId) + rest;
}

Result<std::vector<calendarResource>> accountCalendars(const planner& plan, const ToolContext& ctx,
                                                       const std::string& accountId, std::string* token = nullptr) {
  auto authorization = plan.calendarToken(accountId);
  if (!authorization) return fail(authorization.error());
  if (token) *token = *authorization;
  return plan.calendarResources(ctx.stop, *authorization);
}

std::string cut(const Json& text, std::size_t limit) {
  return text.is_string() ? utf8SafePrefix(text.get<std::string>(), static_cast<long long>(limit)) : std::string();
}

// Events as a tool gives them: summaries, descriptions and locations cut, at most 50 attendees
// with a count of the rest, and as many events as fit the answer's budget.
void boundEvents(Json& reply) {
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return;
  Json& items = reply["items"];
  if (items.size() > kEventsListed) {
    items.erase(items.begin() + kEventsListed, items.end());
    reply["nextPageToken"] = "more";
  }
  std::size_t used = 64, kept = 0;
  for (auto& e : items) {
    if (!e.is_object()) continue;
    for (auto [member, limit] : {std::pair{"summary", kSubjectLimit}, std::pair{"description", kDescriptionLimit},
                                 std::pair{"location", kSubjectLimit}})
      if (e.contains(member)) e[member] = cut(e[member], limit);
    if (e.contains("attendees") && e["attendees"].is_array() && e["attendees"].size() > kAddressListLimit) {
      e["attendeesLeftOut"] = e["attendees"].size() - kAddressListLimit;
      e["attendees"].erase(e["attendees"].begin() + kAddressListLimit, e["attendees"].end());
    }
    std::size_t size = e.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
    if (used + size > kToolResultBudget) break;
    used += size;
    ++kept;
  }
  if (kept < items.size()) {
    reply["omittedItems"] = items.size() - kept;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    reply["nextPageToken"] = "more";
    reply["note"] = "Further events were left out to keep this answer within its size limit. Narrow the time range "
                    "or the calendars to see them.";
  }
}

Result<json::Encoded> asEncoded(const Result<Json>& r) {
  if (!r) return fail(r.error());
  Json copy = *r;
  return json::Encoded{json::encode(json::Raw{copy.dump(-1, ' ', false, Json::error_handler_t::replace)}).text};
}

}  // namespace

Result<Json> callCalendarRoute(mcpManager& m, const ToolContext& ctx, std::string_view method,
                               const std::string& target, std::string body) {
  if (!m.plan()) return fail(noPlanner());
  http::Router router;
  m.plan()->calendarRoutes(router);
  auto answer = router.serveInProcess(method, target, std::move(body), ctx.stop);
  if (answer.status < 200 || answer.status > 299) return fail(invalidRequest("calendar tool could not complete"));
  Json value = Json::parse(answer.body, nullptr, false);
  if (value.is_discarded()) return fail(invalidRequest("calendar tool could not complete"));
  return value;
}

Result<json::Encoded> calendarReadTool(mcpManager& m, const ToolContext& ctx, const std::string& name,
                                       std::string_view arguments) {
  if (!m.plan()) return fail(noPlanner());
  const planner& plan = *m.plan();
  if (name == "list_calendars") {
    accountArguments a;
    if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
    std::string token;
    auto calendars = accountCalendars(plan, ctx, a.accountId, &token);
    if (!calendars) return fail(calendars.error());
    auto palette = plan.calendarEventColors(ctx.stop, token);
    if (!palette) return fail(palette.error());
    calendarList out;
    // One past the listed number tells whether any were left out.
    out.moreCalendars = calendars->size() > kCalendarsListed;
    if (out.moreCalendars) calendars->resize(kCalendarsListed);
    out.calendars = std::move(*calendars);
    out.eventColors = palette->colors;
    return json::encode(out);
  }
  if (name == "list_events") {
    eventsArguments a;
    if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
    if (a.calendarIds.size() > kCalendarsPerCall) return fail(requestInvalid());
    bool partial = false;
    if (a.calendarIds.empty()) {
      auto calendars = accountCalendars(plan, ctx, a.accountId);
      if (!calendars) return fail(calendars.error());
      for (const auto& c : *calendars) {
        if (!c.eventReadable) continue;
        if (a.calendarIds.size() == kCalendarsPerCall) {
          partial = true;
          break;
        }
        a.calendarIds.push_back(c.id);
      }
    }
    std::vector<std::pair<std::string, std::string>> query{{"start", a.start}, {"end", a.end}};
    for (const auto& id : a.calendarIds) query.emplace_back("calendarId", id);
    auto reply = callCalendarRoute(m, ctx, "GET", calendarTarget(a.accountId, "/events?" + web::formEncode(query)), "");
    if (!reply) return fail(reply.error());
    boundEvents(*reply);
    if (partial && reply->is_object()) (*reply)["nextPageToken"] = "more";
    return asEncoded(*reply);
  }
  availabilityArguments a;
  if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
  if (a.calendarIds.size() > kCalendarsPerCall || a.guests.size() > kCalendarsPerCall) return fail(requestInvalid());
  availabilityBody body{a.start, a.end, a.calendarIds, a.guests};
  return asEncoded(
      callCalendarRoute(m, ctx, "POST", calendarTarget(a.accountId, "/availability"), json::encode(body).text));
}

Result<json::Encoded> prepareEventPayload(mcpManager& m, const ToolContext& ctx, std::string_view arguments,
                                          std::string& accountId, std::string& title) {
  if (!m.plan()) return fail(noPlanner());
  eventProposalArguments a;
  if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
  auto calendars = accountCalendars(*m.plan(), ctx, a.accountId);
  if (!calendars) return fail(calendars.error());
  bool writable = false;
  for (const auto& c : *calendars) writable = writable || (c.id == a.event.calendarId && c.writable);
  if (!writable) return fail(problem("Choose a calendar you can edit."));
  // Invitations go out only when the user approves with them.
  a.event.sendInvitations = false;
  a.event.accountId.clear();
  accountId = a.accountId;
  title = a.event.summary;
  return json::encode(a.event);
}

Status calendarWriteTarget(mcpManager& m) {
  if (!m.plan()) return fail(noPlanner());
  return {};
}

Result<json::Encoded> deleteMCPEvent(mcpManager& m, const ToolContext& ctx, const std::string& accountId,
                                     const std::string& calendarId, const std::string& eventId,
                                     const std::string& etag, bool sendInvitations) {
  if (!m.plan()) return fail(noPlanner());
  const planner& plan = *m.plan();
  std::string token;
  auto calendars = accountCalendars(plan, ctx, accountId, &token);
  if (!calendars) return fail(calendars.error());
  bool writable = false;
  for (const auto& c : *calendars) writable = writable || (c.id == calendarId && c.writable);
  if (!writable) return fail(requestInvalid());
  calendarEvent current;
  std::string address = plan.calendarURL(planner::eventsPath(calendarId, eventId));
  if (auto read = plan.requestJSON(ctx.stop, "GET", address, token, std::nullopt, current); !read)
    return fail(read.error());
  // Someone changed the event since the agent read it: nothing is deleted.
  if (current.id != eventId || current.etag != etag) return fail(problem(kEventChanged));
  auto removed = plan.requestWithHeaders(
      ctx.stop, "DELETE",
      plan.calendarURL(planner::eventsPath(calendarId, eventId), {{"sendUpdates", sendInvitations ? "all" : "none"}}),
      token, std::nullopt, [](std::string_view) -> Status { return {}; }, {{"If-Match", etag}});
  if (!removed) {
    if (removed.error().text() == kProviderUnreachable) return fail(removed.error());
    return fail(Error{"calendar deletion could not be confirmed"});
  }
  return json::encode(deletedEvent{true, eventId});
}

Result<json::Encoded> calendarWrite(mcpManager& m, const ToolContext& ctx, const std::string& tool,
                                    const std::string& canonical) {
  if (tool == "create_event") {
    mcpEventCreate w;
    (void)json::decode(canonical, w);
    meetingInput input = meetingOf(w.event);
    input.id = sha256Hex("mcp-event:" + w.requestId).substr(0, 32);
    input.accountId = w.accountId;
    input.conferenceRequestId = input.id;
    return asEncoded(callCalendarRoute(m, ctx, "POST", calendarTarget(w.accountId, "/events"), json::encode(input).text));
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
    input.conferenceRequestId = sha256Hex("mcp-conference:" + w.requestId);
    return asEncoded(callCalendarRoute(m, ctx, "PATCH",
                                       calendarTarget(w.accountId, "/events/" + web::urlEncode(w.eventId)),
                                       json::encode(input).text));
  }
  mcpEventDelete w;
  (void)json::decode(canonical, w);
  return deleteMCPEvent(m, ctx, w.accountId, w.calendarId, w.eventId, w.etag, w.sendInvitations);
}

}  // namespace velmora
