// The calendar side of the tools: reads and the event proposal run the planner's calendar routes in
// process (`callCalendarRoute`); the event writes are in writes/calendar_writes.cpp.
#include "mcp/calendar_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/attachments/file_cache.hpp"
#include "core/https_client/https_client.hpp"
#include "mcp/tool_reads.hpp"
#include "writes/calendar_writes.hpp"
#include "planner/planner.hpp"

namespace velmora {

namespace {

using Json = nlohmann::json;

// One more than this in the account's list is enough to set moreCalendars in the list_calendars
// answer.
constexpr std::size_t kCalendarsListed = 250;
// Also caps the guests of an availability check. A longer list given by the agent is refused, not
// shortened.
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

// The body posted to the availability route. It has no accountId because the account goes into the
// route's target instead.
struct availabilityBody {
  std::string start, end;
  std::vector<std::string> calendarIds, guests;
  void describe(json::Fields& f) { f("start", start)("end", end)("calendarIds", calendarIds)("guests", guests); }
};

// The event proposal's arguments: the account, then a new event's members.
struct eventProposalArguments {
  std::string accountId;
  meetingInput event;
  // Binds the event's members beside accountId, so the agent sends one flat object. The event's
  // own accountId is not bound here: the account is read only into the outer member.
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

// Anything that is not a string, such as a null summary, becomes the empty string, so a member
// passed through here always ends up as text.
std::string cut(const Json& text, std::size_t limit) {
  return text.is_string() ? utf8SafePrefix(text.get<std::string>(), static_cast<long long>(limit)) : std::string();
}

// Events as a tool gives them: summaries, descriptions and locations cut, at most 50 attendees
// with a count of the rest, and as many events as fit the answer's budget.
void boundEvents(Json& reply) {
  // A reply without an items array is left exactly as it came.
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return;
  Json& items = reply["items"];
  if (items.size() > kEventsListed) {
    items.erase(items.begin() + kEventsListed, items.end());
    // The list_events arguments have no page member, so this value only signals that events are
    // missing; it cannot be sent back to fetch them.
    reply["nextPageToken"] = "more";
  }
  // The budget is charged 64 before the first event, then each event's compact JSON size plus one
  // for its separator. Two events of 1000 bytes bring used to 64 + 1001 + 1001 = 2066.
  std::size_t used = 64, kept = 0;
  for (auto& e : items) {
    if (!e.is_object()) continue;
    for (auto [member, limit] : {std::pair{"summary", kSubjectLimit}, std::pair{"description", kDescriptionLimit},
                                 std::pair{"location", kSubjectLimit}})
      if (e.contains(member)) e[member] = cut(e[member], limit);
    if (e.contains("attendees") && e["attendees"].is_array() && e["attendees"].size() > kAddressListLimit) {
      // The count has to be taken before the erase below: with 70 attendees it is 20, afterwards
      // it would be 0.
      e["attendeesLeftOut"] = e["attendees"].size() - kAddressListLimit;
      e["attendees"].erase(e["attendees"].begin() + kAddressListLimit, e["attendees"].end());
    }
    // Measured after the cuts, so a long description costs only its shortened size. The replace
    // handler matters because dump would otherwise throw on invalid UTF-8.
    std::size_t size = e.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
    // Stops at the first event that does not fit, even if a later one is small enough, so no gap
    // appears in the middle of the list. If the very first is too large, the list ends up empty
    // and the note below explains why.
    if (used + size > kToolResultBudget) break;
    used += size;
    ++kept;
  }
  if (kept < items.size()) {
    // Counts only what the size budget removed. With 260 events, 60 go at the first limit; if 150
    // of the remaining 200 fit, this is 50.
    reply["omittedItems"] = items.size() - kept;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    reply["nextPageToken"] = "more";
    reply["note"] = "Further events were left out to keep this answer within its size limit. Narrow the time range "
                    "or the calendars to see them.";
  }
}

}  // namespace

Result<json::Encoded> calendarReadTool(mcpManager& m, const ToolContext& ctx, const std::string& name,
                                       std::string_view arguments) {
  // The planner is optional in an engine. This is tested before decoding, so without one even
  // malformed arguments get the unavailable error.
  if (!m.plan()) return fail(calendarUnavailable());
  const planner& plan = *m.plan();
  if (name == "list_calendars") {
    accountArguments a;
    if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
    std::string token;
    // Also fills token, which the colour request below needs, so the calendars must be fetched
    // first.
    auto calendars = accountCalendars(plan, ctx.stop, a.accountId, &token);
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
    // No calendars named means the account's readable ones, in listed order, up to the limit for
    // one call.
    if (a.calendarIds.empty()) {
      auto calendars = accountCalendars(plan, ctx.stop, a.accountId);
      if (!calendars) return fail(calendars.error());
      for (const auto& c : *calendars) {
        if (!c.eventReadable) continue;
        // Reached only for a readable calendar, so partial means a usable one was left out. With
        // 30 readable calendars the 26th sets it; with exactly 25 readable and any number of
        // unreadable ones it stays false.
        if (a.calendarIds.size() == kCalendarsPerCall) {
          partial = true;
          break;
        }
        a.calendarIds.push_back(c.id);
      }
    }
    std::vector<std::pair<std::string, std::string>> query{{"start", a.start}, {"end", a.end}};
    for (const auto& id : a.calendarIds) query.emplace_back("calendarId", id);
    auto reply = callCalendarRoute(m.plan(), ctx.stop, "GET", calendarTarget(a.accountId, "/events?" + web::formEncode(query)), "");
    if (!reply) return fail(reply.error());
    boundEvents(*reply);
    // Set separately from boundEvents, because all returned events may fit although some calendars
    // were never asked.
    if (partial && reply->is_object()) (*reply)["nextPageToken"] = "more";
    return encodedReply(*reply);
  }
  // Every name other than the two above lands here; callTool passes on only check_availability
  // besides them.
  availabilityArguments a;
  if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
  // The two lists are limited separately, so 25 calendars together with 25 guests are accepted.
  if (a.calendarIds.size() > kCalendarsPerCall || a.guests.size() > kCalendarsPerCall) return fail(requestInvalid());
  availabilityBody body{a.start, a.end, a.calendarIds, a.guests};
  return encodedReply(
      callCalendarRoute(m.plan(), ctx.stop, "POST", calendarTarget(a.accountId, "/availability"), json::encode(body).text));
}

// The payload is the return value; accountId and title are written only once all checks have
// passed, so after a failure the caller's strings are unchanged.
Result<json::Encoded> prepareEventPayload(mcpManager& m, const ToolContext& ctx, std::string_view arguments,
                                          std::string& accountId, std::string& title) {
  if (!m.plan()) return fail(calendarUnavailable());
  eventProposalArguments a;
  if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
  auto calendars = accountCalendars(*m.plan(), ctx.stop, a.accountId);
  if (!calendars) return fail(calendars.error());
  bool writable = false;
  // The same entry must both match the id and be writable. An unknown id, or an account without
  // calendars, is therefore refused like a read-only calendar.
  for (const auto& c : *calendars) writable = writable || (c.id == a.event.calendarId && c.writable);
  if (!writable) return fail(problem("Choose a calendar you can edit."));
  // Invitations go out only when the user approves with them.
  a.event.sendInvitations = false;
  // The account is handed back through the accountId parameter, so the payload carries none of its
  // own.
  a.event.accountId.clear();
  accountId = a.accountId;
  title = a.event.summary;
  return json::encode(a.event);
}

}  // namespace velmora
