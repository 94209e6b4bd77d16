// The checks of the three calendar kinds inside preparation: where a new event goes, and the
// exact event an update or deletion targets, read again from the calendar and compared with what
// the user saw.
#include <date/date.h>

#include <algorithm>

#include "assistant/action_support.hpp"
#include "assistant/actions.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/mime/utf8.hpp"
#include "writes/write_records.hpp"
#include "planner/planner.hpp"

namespace velmora::assistant {

namespace {

// Used both to show an empty title and to recognise one in actionEvent, so it must equal the name
// the context gives such events.
constexpr const char* kUntitled = "Untitled event";

Error eventChanged() { return problem("This event changed. Refresh Calendar and ask Zorvi again."); }
Error noPlanner() { return problem("Google Calendar is not available in this version of the engine yet."); }

// A timed event yields its dateTime, an all-day event its date. Callers tell the two apart by
// length, since a date such as 2024-05-01 has 10 characters.
const std::string& timeOf(const eventTime& t) { return t.dateTime.empty() ? t.date : t.dateTime; }

// A title as the context shows it: cleaned like every context text, an empty one named.
std::string shownSummary(std::string_view summary) {
  std::string cleaned = sanitizeAIText(summary, 1 << 20);
  return cleaned.empty() ? kUntitled : cleaned;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The offset suffix of an RFC 3339 text ("Z", "+01:00"), to write a moved end in the same form.
std::string formatLike(Instant t, std::string_view like) {
  // The caller must have parsed like as a time already, because stoi throws on anything but
  // digits. For 08:00:00 UTC and a text ending in +02:00, two hours are added and the result reads
  // 10:00:00+02:00. A bare date is not mistaken for an offset: its last six characters, such as
  // -05-01, have no colon at index 3.
  if (like.size() >= 6) {
    std::string_view tail = like.substr(like.size() - 6);
    if ((tail[0] == '+' || tail[0] == '-') && tail[3] == ':') {
      int hours = std::stoi(std::string(tail.substr(1, 2))), minutes = std::stoi(std::string(tail.substr(4, 2)));
      auto offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
      if (tail[0] == '-') offset = -offset;
      auto local = date::floor<std::chrono::seconds>(t + offset);
      return date::format("%Y-%m-%dT%H:%M:%S", local) + std::string(tail);
    }
  }
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}

}  // namespace

// Settles the calendar first, then fills p.event, validates it and copies what the user will see
// into p.result. The caller must have set p.result.id, as it becomes the event's id.
Status Actions::prepareCreateEvent(std::stop_token stop, const AssistantAction& a, const GenerateRequest& request,
                                   const ManagedContext& sent, PreparedAction& p) {
  std::string calendarId = a.calendarId;
  if (const auto& visible = sent.calendarContext) {
    if (visible->accountId != a.accountId) return fail(problem("Choose the current calendar account."));
    if (calendarId.empty()) {
      // An action that names no calendar is accepted only when exactly one is selected; with none
      // or several the user has to choose.
      if (visible->calendarIds.size() != 1)
        return fail(problem("Choose which selected calendar should receive this event."));
      calendarId = visible->calendarIds[0];
    }
    if (!contains(visible->calendarIds, calendarId))
      return fail(problem("Choose one of the selected calendars for this event."));
  }
  // Without a calendar context to choose from, the account's own list decides: the first calendar
  // that is both primary and writable, otherwise the first writable one.
  if (calendarId.empty()) {
    if (!p_.plan) return fail(noPlanner());
    auto authorization = p_.plan->calendarToken(a.accountId);
    if (!authorization) return fail(authorization.error());
    auto calendars = p_.plan->calendarResources(stop, *authorization);
    if (!calendars) return fail(calendars.error());
    // Points into calendars, so the id is copied out before that list goes out of scope.
    const calendarResource* chosen = nullptr;
    for (const auto& c : *calendars)
      if (c.primary && c.writable) {
        chosen = &c;
        break;
      }
    if (!chosen)
      for (const auto& c : *calendars)
        if (c.writable) {
          chosen = &c;
          break;
        }
    if (!chosen) return fail(itemNotFound());
    calendarId = chosen->id;
  }
  meetingInput& e = p.event;
  e.id = p.result.id;
  e.accountId = a.accountId;
  e.calendarId = calendarId;
  e.summary = a.summary.value_or("");
  e.description = a.description.value_or("");
  e.location = a.location.value_or("");
  e.start = a.start.value_or("");
  e.end = a.end.value_or("");
  e.timeZone = a.timeZone.value_or("");
  e.guests = a.guests;
  e.sendInvitations = a.notify;
  // Two 10-character texts mean an all-day event: the values move to the date fields and start and
  // end are left empty, which is how the result below knows which pair to show. A date paired with
  // a time stays in start and end for validMCPMeeting to judge.
  if (e.start.size() == 10 && e.end.size() == 10) {
    e.startDate = std::exchange(e.start, "");
    e.endDate = std::exchange(e.end, "");
  }
  if (!validMCPMeeting(e)) return fail(problem("Specify an event title, valid start/end, and time zone."));
  p.calendarId = calendarId;
  p.result.title = e.summary;
  p.result.start = e.start.empty() ? e.startDate : e.start;
  p.result.end = e.end.empty() ? e.endDate : e.end;
  p.result.guests = e.guests;
  // Inviting or notifying people needs the user's confirmation; otherwise the status stays as the
  // caller set it.
  if (a.notify || !a.guests.empty()) p.result.status = kConfirmationRequired;
  (void)request;
  return {};
}

// Collects candidates from both the sent events and the calendar context, insists on a single one,
// then reads that event again and compares it. The returned event is the fresh copy, so its etag
// is the one a later write should carry.
Result<calendarEvent> Actions::actionEvent(std::stop_token stop, const AssistantAction& a,
                                           const ManagedContext& sent) {
  struct Match {
    // What the user saw of a candidate. The etag is empty for events of the calendar context,
    // which switches off the etag comparison below.
    std::string calendarId, eventId, etag, summary, start, end;
  };
  std::vector<Match> matches;
  for (const auto& e : sent.events)
    if (e.id == a.sourceID && e.accountId == a.accountId && (a.calendarId.empty() || e.calendarId == a.calendarId))
      matches.push_back({e.calendarId, e.providerId, e.etag, e.summary, e.start, e.end});
  if (const auto& visible = sent.calendarContext; visible && visible->accountId == a.accountId)
    for (const auto& e : visible->events)
      if (e.id == a.sourceID && (a.calendarId.empty() || e.calendarId == a.calendarId))
        matches.push_back({e.calendarId, e.id, "", e.summary, e.start, e.end});
  // No match and several matches are refused alike, and the id is checked before it becomes part
  // of the request path.
  if (matches.size() != 1 || !validExistingEventID(matches[0].eventId))
    return fail(problem("Find the exact calendar event before changing it."));
  const Match& m = matches[0];
  if (!p_.plan) return fail(noPlanner());
  auto authorization = p_.plan->calendarToken(a.accountId);
  if (!authorization) return fail(authorization.error());
  calendarEvent event;
  if (auto got = p_.plan->requestJSON(stop, "GET", p_.plan->calendarURL(planner::eventsPath(m.calendarId, m.eventId)),
                                      *authorization, std::nullopt, event);
      !got)
    return fail(got.error());
  // The context's title was cleaned (and an empty one named) before the model saw it; the
  // re-read one is cleaned the same way, so such events can still be changed.
  std::string reread = sanitizeAIText(event.summary, 1 << 20);
  // A prefix is enough, so a title cut short in the context still matches: "Quarterly pla" accepts
  // "Quarterly planning" but not "Yearly planning".
  bool titleKept = reread.starts_with(m.summary) || (reread.empty() && m.summary == kUntitled);
  // Start and end are compared as text, so the same instant written with another offset counts as
  // a change.
  if (event.id != m.eventId || event.status == "cancelled" || !validEtag(event.etag) ||
      (!m.etag.empty() && event.etag != m.etag) || timeOf(event.start) != m.start || timeOf(event.end) != m.end ||
      !titleKept)
    return fail(eventChanged());
  // Filled from the match because prepareEventChange takes the calendar from the returned event.
  event.calendarId = m.calendarId;
  return event;
}

// Handles updates and deletions alike up to the kind check, with the event from actionEvent as the
// base. A deletion then needs only the event's old times; an update starts from the old values and
// lays the action's fields over them.
Status Actions::prepareEventChange(std::stop_token stop, const AssistantAction& a, const GenerateRequest& request,
                                   const ManagedContext& sent, PreparedAction& p) {
  auto event = actionEvent(stop, a, sent);
  if (!event) return fail(event.error());
  p.eventId = event->id;
  p.etag = event->etag;
  p.calendarId = event->calendarId;
  p.result.title = shownSummary(event->summary);
  for (const auto& attendee : event->attendees) p.result.guests.push_back(attendee.email);
  if (a.notify) p.result.status = kConfirmationRequired;
  if (a.kind == "delete_event") {
    p.result.start = timeOf(event->start);
    p.result.end = timeOf(event->end);
    return {};
  }

  meetingUpdateInput& u = p.update;
  u.calendarId = event->calendarId;
  u.etag = event->etag;
  // Falls back to the event's own summary, not the cleaned one shown in the result, so an update
  // that leaves the title alone does not rewrite it. Description and location stay unset when the
  // action omits them.
  u.summary = a.summary ? *a.summary : event->summary;
  if (a.description) u.description = *a.description;
  if (a.location) u.location = *a.location;
  u.sendInvitations = a.notify;
  const bool allDay = event->start.dateTime.empty();
  const std::string oldStart = timeOf(event->start), oldEnd = timeOf(event->end);
  std::string start = oldStart, end = oldEnd, zone = allDay ? "" : event->start.timeZone;
  // A new start alone moves the event and keeps its length. An all-day event from 2024-05-01 to
  // 2024-05-03 moved to 2024-05-10 ends on 2024-05-12; a timed one of 90 minutes moved to
  // 14:00:00+02:00 ends at 15:30:00+02:00. A length of zero or less is refused.
  if (a.start && !a.end) {
    const std::string& newStart = *a.start;
    const Error layout = problem("Specify both start and end when changing the event’s date format.");
    if (oldStart.size() == 10 && oldEnd.size() == 10 && newStart.size() == 10) {
      auto s0 = parseCalendarDate(oldStart), e0 = parseCalendarDate(oldEnd), s1 = parseCalendarDate(newStart);
      if (!s0 || !e0 || !s1 || *e0 <= *s0) return fail(layout);
      end = date::format("%Y-%m-%d", date::floor<date::days>(*s1 + (*e0 - *s0)));
    } else {
      auto s0 = parseRFC3339(oldStart), e0 = parseRFC3339(oldEnd), s1 = parseRFC3339(newStart);
      if (!s0 || !e0 || !s1 || *e0 <= *s0) return fail(layout);
      end = formatLike(*s1 + (*e0 - *s0), newStart);
    }
    start = newStart;
  } else if (a.start) {
    start = *a.start;
  }
  // An end given alone keeps the old start and changes the length; given with a start, both are
  // taken as they are.
  if (a.end) end = *a.end;
  // An empty zone in the action stands for the app's zone when there is an app context; an absent
  // one keeps the event's.
  if (a.timeZone) zone = a.timeZone->empty() && request.appContext ? request.appContext->timeZone : *a.timeZone;
  // All-day ranges carry no zone. Any other pair, including a date mixed with a time, has to pass
  // timeRange, and its zone must load.
  if (start.size() == 10 && end.size() == 10) {
    if (!validDateRange(start, end, daysSpan(366))) return fail(requestInvalid());
    u.startDate = start;
    u.endDate = end;
  } else {
    if (auto range = timeRange(start, end, daysSpan(366)); range.error) return fail(*range.error);
    if (!zoneLoads(zone)) return fail(requestInvalid());
    u.start = start;
    u.end = end;
    u.timeZone = zone;
  }
  if (!a.guests.empty())
    return fail(problem("Use the event editor to change guests; Zorvi can preserve and notify existing guests."));
  // The limits count bytes, not characters, so accented text reaches them sooner.
  if (utf8::trimSpace(u.summary).empty() || u.summary.size() > 500 ||
      (u.description && u.description->size() > 20000) || (u.location && u.location->size() > 1000))
    return fail(requestInvalid());
  p.result.start = start;
  p.result.end = end;
  return {};
}

}  // namespace velmora::assistant
