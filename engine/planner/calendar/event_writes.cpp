// Creating an event, and changing one under Google's entity tags.
#include "core/mime/utf8.hpp"
#include "planner/calendar/calendar_operations.hpp"
#include "planner/planner.hpp"

namespace velmora {
namespace {

// Creates events and patches existing ones on a writable calendar. Both operations check the form
// of their input first, then call writeTarget for the authorisation, calendar and palette, and
// only then send a body built with the JSON writer. A change also reads the stored event, compares
// its tag with the caller's and sends that tag as If-Match, so an edit made from an outdated copy
// is refused. The reply is given its calendar and palette colours before it is returned.
constexpr const char* kCurrentEventFields =
    "id,etag,summary,description,start,end,location,status,htmlLink,colorId,hangoutLink,conferenceData,"
    "attendees(email,displayName,optional,resource,additionalGuests,comment,responseStatus),attendeesOmitted";

bool blank(std::string_view text) { return utf8::trimSpace(text).empty(); }

// The editor's own fields, told by name: the sentence the user reads says which one to change.
// The limits count bytes, as Google's do, so a title in another script reaches them in fewer
// characters. Absent optional texts are not checked.
std::optional<Error> eventTextProblem(std::string_view summary, const std::string* description,
                                      const std::string* location) {
  // A title of blanks alone counts as missing, because both writes send the title trimmed.
  if (blank(summary)) return problem("Add a title for this event.");
  // Measured before trimming, so blanks around the title count. In Cyrillic, at two bytes a
  // letter, 250 letters pass and 251 do not.
  if (summary.size() > 500)
    return problem("Shorten the event title to 500 bytes (fewer characters for non-Latin text).");
  if (description && description->size() > 20000)
    return problem("Shorten the description to 20,000 bytes (fewer characters for non-Latin text).");
  if (location && location->size() > 1000)
    return problem("Shorten the location or meeting link to 1,000 bytes (fewer characters for non-Latin text).");
  return std::nullopt;
}

// What every write needs of Google first: the authorisation, the calendar written to (listed
// and writable) and the palette.
struct WriteTarget {
  std::string auth;
  calendarResource calendar;
  EventPalette palette;
};

// Makes three steps of network or token work, so callers run their own input checks first. The
// palette is loaded even when no colour was asked for, since the answered event is coloured from
// it.
Result<WriteTarget> writeTarget(const planner& plan, std::stop_token stop, const std::string& accountId,
                                const std::string& calendarId) {
  WriteTarget target;
  auto auth = plan.calendarToken(accountId);
  if (!auth) return fail(auth.error());
  target.auth = std::move(*auth);
  auto calendars = plan.calendarResources(stop, target.auth);
  if (!calendars) return fail(calendars.error());
  const calendarResource* found = nullptr;
  for (const auto& c : *calendars)
    if (c.id == calendarId) found = &c;  // a later entry of the same id counts, as everywhere
  // An id that is not listed and a calendar that is read-only get the same answer.
  if (!found || !found->writable) return fail(problem("Choose a writable Google calendar."));
  target.calendar = *found;
  auto palette = plan.calendarEventColors(stop, target.auth);
  if (!palette) return fail(palette.error());
  target.palette = std::move(*palette);
  return target;
}

// Adds to an object that must already be open in the writer. Google acts on it only when the URL
// carries conferenceDataVersion=1, which both writes set.
void writeConferenceRequest(json::Writer& w, const std::string& requestId) {
  w.key("conferenceData").beginObject().key("createRequest").beginObject();
  w.member("requestId", requestId);
  w.key("conferenceSolutionKey").beginObject().member("type", std::string("hangoutsMeet")).endObject();
  w.endObject().endObject();
}

// Google merges a patch into the stored event member by member, also inside "start" and "end":
// a timed time that leaves "date" out keeps the old date and is refused as having both. So a
// time always names the member of the other kind as null.
void writePatchTime(json::Writer& w, const char* name, const std::string& dateTime, const std::string& date,
                    const std::string& zone) {
  w.key(name).beginObject();
  // The date decides the kind of time. For an all-day start on 2024-05-02 the member becomes
  // {"date":"2024-05-02","dateTime":null,"timeZone":null}, which also turns a formerly timed event
  // into an all-day one.
  if (!date.empty()) {
    w.member("date", date).key("dateTime").null().key("timeZone").null();
  } else {
    w.member("dateTime", dateTime);
    if (!zone.empty()) w.member("timeZone", zone);
    w.key("date").null();
  }
  w.endObject();
}

// The calendar's and the palette's colours on an event that is answered.
void colour(calendarEvent& event, const calendarResource& calendar, const EventPalette& palette,
            const std::string& colorId) {
  event.calendarId = calendar.id;
  event.calendarColor = calendar.backgroundColor;
  event.calendarForegroundColor = calendar.foregroundColor;
  // Replaces whatever colour id the reply carried, so the id and the colours looked up below
  // agree.
  event.colorId = colorId;
  event.eventColor.clear();
  event.eventForegroundColor.clear();
  if (auto it = palette.byId.find(colorId); !colorId.empty() && it != palette.byId.end()) {
    event.eventColor = it->second.backgroundColor;
    event.eventForegroundColor = it->second.foregroundColor;
  }
}

// An absent member leaves the raw text empty, while an explicit JSON null is kept as the text
// "null"; both mean no conference.
bool hasConference(const json::Raw& conference) { return !conference.text.empty() && conference.text != "null"; }

}  // namespace

Result<calendarEvent> createEvent(const planner& plan, std::stop_token stop, const std::string& accountId,
                                  const meetingInput& in) {
  // The ids are the page's own making, never typed: a wrong one is a plain invalid request.
  if (!validNewEventID(in.id) || (in.addGoogleMeet && !validConferenceRequestID(in.conferenceRequestId)))
    return fail(requestInvalid());
  if (auto text = eventTextProblem(in.summary, &in.description, &in.location)) return fail(*text);
  if (auto guests = guestListProblem(in.guests, 20)) return fail(*guests);
  // One date is enough to choose the all-day branch, so a half-filled pair fails the date check
  // there and is not taken for a timed event.
  const bool allDay = !in.startDate.empty() || !in.endDate.empty();
  if (allDay) {
    // Times beside dates are refused, so the body describes one kind of event. The end day is
    // exclusive: an event on 2024-05-02 alone ends on 2024-05-03, and the same date twice is
    // refused.
    if (!in.start.empty() || !in.end.empty() || !validDateRange(in.startDate, in.endDate, daysSpan(31)))
      return fail(problem("Choose valid all-day dates, with the exclusive end date after the start."));
  } else {
    if (auto range = timeRange(in.start, in.end, daysSpan(7)); range.error) return fail(*range.error);
    if (!zoneLoads(in.timeZone)) return fail(problem("Choose a valid IANA time zone."));
  }

  auto target = writeTarget(plan, stop, accountId, in.calendarId);
  if (!target) return fail(target.error());
  // These names refer into target and stay valid as long as it does.
  const auto& [auth, calendar, palette] = *target;
  // Has to wait until the palette is loaded; an empty colour id means the event has no colour of
  // its own.
  if (!in.colorId.empty() && !palette.byId.contains(in.colorId))
    return fail(problem("Choose a color from the Google Calendar palette."));

  json::Writer w;
  w.beginObject();
  // The client chose the id, so a creation sent twice carries the same one and Google rejects the
  // second instead of storing another event.
  w.member("id", in.id).member("summary", std::string(utf8::trimSpace(in.summary)));
  w.member("description", in.description).member("location", in.location);
  eventTime start, end;
  if (allDay) {
    start.date = in.startDate;
    end.date = in.endDate;
  } else {
    // The order is dateTime, date, timeZone. Empty members are left out when written, and no nulls
    // are needed as in a patch, because there is no stored time to merge with.
    start = {in.start, "", in.timeZone};
    end = {in.end, "", in.timeZone};
  }
  w.member("start", start).member("end", end);
  w.key("attendees").beginArray();
  for (const auto& guest : in.guests) w.beginObject().member("email", guest).endObject();
  w.endArray();
  w.member("guestsCanInviteOthers", false).member("guestsCanModify", false);
  if (in.addGoogleMeet) writeConferenceRequest(w, in.conferenceRequestId);
  if (!in.colorId.empty()) w.member("colorId", in.colorId);
  w.endObject();

  // Without guests there is nobody to notify, whatever the flag says.
  const bool invite = in.sendInvitations && !in.guests.empty();
  auto url = plan.calendarURL(planner::eventsPath(calendar.id),
                              {{"sendUpdates", invite ? "all" : "none"}, {"conferenceDataVersion", "1"}});
  calendarEvent created;
  // Finishing the body consumes the writer, so nothing can be added to it afterwards.
  if (auto sent = plan.requestJSON(stop, "POST", url, auth, std::move(w).done(), created); !sent)
    return fail(sent.error());
  colour(created, calendar, palette, in.colorId);
  return created;
}

Result<calendarEvent> changeEvent(const planner& plan, std::stop_token stop, const std::string& accountId,
                                  const std::string& eventId, const meetingUpdateInput& in) {
  // The tag is required: it is what the stored event is compared with below.
  if (!validExistingEventID(eventId) || in.calendarId.empty() || in.calendarId.size() > 1024 || !validEtag(in.etag) ||
      (in.addGoogleMeet && !validConferenceRequestID(in.conferenceRequestId)))
    return fail(requestInvalid());
  // An absent text becomes a null pointer, which the check passes over; a present but empty one is
  // checked and later written.
  if (auto text = eventTextProblem(in.summary, in.description ? &*in.description : nullptr,
                                   in.location ? &*in.location : nullptr))
    return fail(*text);
  if (in.guests)
    if (auto guests = guestListProblem(*in.guests, 500)) return fail(*guests);

  // The body is begun before Google is asked for anything and stays open until the last check has
  // passed; an early return simply abandons it.
  json::Writer w;
  w.beginObject();
  w.member("summary", std::string(utf8::trimSpace(in.summary)));
  // The times are required in every change, even one of the title alone: exactly one complete set,
  // two dates or two times with a zone, must be present. With neither, the other branch refuses
  // the request.
  if (in.startDate || in.endDate) {
    if (!in.startDate || !in.endDate || in.start || in.end || in.timeZone ||
        !validDateRange(*in.startDate, *in.endDate, daysSpan(366)))
      return fail(problem("Choose valid all-day dates, with the exclusive end date after the start."));
    writePatchTime(w, "start", "", *in.startDate, "");
    writePatchTime(w, "end", "", *in.endDate, "");
  } else {
    if (!in.start || !in.end || !in.timeZone) return fail(problem("Choose valid start and end times and a time zone."));
    if (auto range = timeRange(*in.start, *in.end, daysSpan(366)); range.error) return fail(*range.error);
    if (!zoneLoads(*in.timeZone)) return fail(problem("Choose a valid IANA time zone."));
    writePatchTime(w, "start", *in.start, "", *in.timeZone);
    writePatchTime(w, "end", *in.end, "", *in.timeZone);
  }
  // A present empty text is written as such and clears the stored one; an absent one is not
  // mentioned, so the merge keeps it.
  if (in.description) w.member("description", *in.description);
  if (in.location) w.member("location", *in.location);

  auto target = writeTarget(plan, stop, accountId, in.calendarId);
  if (!target) return fail(target.error());
  const auto& [auth, calendar, palette] = *target;
  // Three cases: absent keeps the stored colour, empty clears it with a null, and any other value
  // must be in the palette.
  if (in.colorId) {
    if (in.colorId->empty()) {
      w.key("colorId").null();  // clears the event's own colour
    } else {
      if (!palette.byId.contains(*in.colorId)) return fail(problem("Choose a color from the Google Calendar palette."));
      w.member("colorId", *in.colorId);
    }
  }

  const std::string eventPath = planner::eventsPath(calendar.id, eventId);
  calendarEvent current;
  if (auto read = plan.requestJSON(
          stop, "GET", plan.calendarURL(eventPath, {{"maxAttendees", "500"}, {"fields", kCurrentEventFields}}), auth,
          std::nullopt, current);
      !read)
    return fail(read.error());
  // Google can still return a deleted event, marked "cancelled", so a successful read does not
  // prove that it can be edited.
  if (current.id != eventId || current.status == "cancelled")
    return fail(problem("This event was canceled or is no longer available to edit."));
  if (in.addGoogleMeet) {
    // Refused so that the new request cannot replace a meeting link guests may already have.
    if (hasConference(current.conferenceData))
      return fail(problem("This event already has conference details. Refresh before adding another meeting link."));
    writeConferenceRequest(w, in.conferenceRequestId);
  }
  if (!validEtag(current.etag))
    return fail(problem("Google did not provide a version for this event. Refresh before editing."));
  // The patch is built from what the caller saw. If the stored tag differs, someone changed the
  // event since, and the caller has to load it again.
  if (current.etag != in.etag) return fail(problem(kEventChanged));
  // A list that differs from the stored one just in order or letter case is left out of the patch,
  // so the stored attendees stay untouched.
  if (in.guests && !sameGuestEmails(*in.guests, current.attendees)) {
    // A patch replaces the attendee array as a whole, so one built from an incomplete list would
    // remove the guests Google left out.
    if (current.attendeesOmitted)
      return fail(problem("Google omitted some attendees from this event. Refresh it before changing the guest list."));
    // Merging keeps the replies, comments and other details of guests who remain; sending bare
    // addresses would lose them.
    w.member("attendees", mergeCalendarAttendees(*in.guests, current.attendees));
  }
  w.endObject();

  // Unlike a creation, this does not look at the guest list sent: the stored event may have guests
  // although in.guests is absent.
  auto url = plan.calendarURL(
      eventPath, {{"sendUpdates", in.sendInvitations ? "all" : "none"}, {"conferenceDataVersion", "1"}});
  calendarEvent changed;
  // The comparison above cannot see an edit made after the read. With If-Match Google itself
  // refuses the patch if the tag has moved on by then.
  if (auto sent =
          plan.requestJSON(stop, "PATCH", url, auth, std::move(w).done(), changed, {{"If-Match", current.etag}});
      !sent)
    return fail(sent.error());
  if (changed.id.empty()) changed.id = eventId;
  // With no colour in the request, the id read before the patch still applies; an empty one leaves
  // the event colours empty.
  colour(changed, calendar, palette, in.colorId ? *in.colorId : current.colorId);
  return changed;
}

}  // namespace velmora
