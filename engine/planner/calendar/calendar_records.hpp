#pragma once
// The calendar records of the engine's interface. Google's replies are read into the same
// records (members Google adds are passed over), and the assistant and the protocol service
// build and read them too.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

// One calendar of a Google account as the engine presents it.
struct calendarResource {
  std::string id;
  std::string summary;
  bool primary = false;
  std::string accessRole;
  bool writable = false;       // role "owner", "writer" or "writerWithoutPrivateAccess"
  bool eventReadable = false;  // writable, or role "reader"
  std::string backgroundColor, foregroundColor;  // "#rrggbb" or empty
  void describe(json::Fields& f) {
    f("id", id)("summary", summary)("primary", primary)("accessRole", accessRole)("writable", writable)(
        "eventReadable", eventReadable)("backgroundColor", backgroundColor, json::omitEmpty)(
        "foregroundColor", foregroundColor, json::omitEmpty);
  }
};

// One entry of Google's event colour palette.
struct calendarEventColor {
  std::string id;
  std::string name;  // "Color " and the id
  std::string backgroundColor, foregroundColor;
  void describe(json::Fields& f) {
    f("id", id)("name", name)("backgroundColor", backgroundColor)("foregroundColor", foregroundColor);
  }
};

// A timed event's start or end (dateTime and zone), or an all-day one's (date; the end date is
// exclusive).
struct eventTime {
  std::string dateTime, date, timeZone;
  void describe(json::Fields& f) {
    f("dateTime", dateTime, json::omitEmpty)("date", date, json::omitEmpty)("timeZone", timeZone, json::omitEmpty);
  }
};

struct calendarAttendee {
  std::string email;
  std::string displayName;
  bool optional = false;
  bool resource = false;  // a room or other resource
  std::int64_t additionalGuests = 0;
  std::string comment;
  std::string responseStatus;
  void describe(json::Fields& f) {
    f("email", email)("displayName", displayName, json::omitEmpty)("optional", optional, json::omitEmpty)(
        "resource", resource, json::omitEmpty)("additionalGuests", additionalGuests, json::omitEmpty)(
        "comment", comment, json::omitEmpty)("responseStatus", responseStatus, json::omitEmpty);
  }
};

// An event as Google gives it, with the calendar and colours the engine adds.
struct calendarEvent {
  std::string id;
  std::string etag;
  std::string summary;
  std::string description;
  eventTime start, end;
  std::vector<calendarAttendee> attendees;
  bool attendeesOmitted = false;  // Google left some attendees out of the list
  std::string location;
  std::string status;
  std::string htmlLink;
  std::string colorId;
  std::string hangoutLink;
  json::Raw conferenceData;  // Google's conference object, passed through unchanged
  // Added by the engine.
  std::string calendarId;
  std::string calendarColor, calendarForegroundColor;
  std::string eventColor, eventForegroundColor;
  void describe(json::Fields& f) {
    f("id", id)("etag", etag, json::omitEmpty)("summary", summary)("description", description, json::omitEmpty)(
        "start", start)("end", end)("attendees", attendees, json::omitEmpty)(
        "attendeesOmitted", attendeesOmitted, json::omitEmpty)("location", location, json::omitEmpty)(
        "status", status, json::omitEmpty)("htmlLink", htmlLink, json::omitEmpty)("colorId", colorId, json::omitEmpty)(
        "hangoutLink", hangoutLink, json::omitEmpty)("conferenceData", conferenceData, json::omitEmpty)(
        "calendarId", calendarId)("calendarColor", calendarColor, json::omitEmpty)(
        "calendarForegroundColor", calendarForegroundColor, json::omitEmpty)("eventColor", eventColor, json::omitEmpty)(
        "eventForegroundColor", eventForegroundColor, json::omitEmpty);
  }
};

struct calendarEvents {
  std::vector<calendarEvent> items;
  std::string nextPageToken;  // "more" when a calendar held more events than were read
  void describe(json::Fields& f) { f("items", items)("nextPageToken", nextPageToken, json::omitEmpty); }
};

struct calendarAccount {
  std::string id, email;
  bool connected = false;
  bool reconnectRequired = false;
  void describe(json::Fields& f) {
    f("id", id)("email", email)("connected", connected)("reconnectRequired", reconnectRequired);
  }
};

struct calendarResourceList {
  std::vector<calendarResource> calendars;
  std::vector<calendarEventColor> eventColors;
  void describe(json::Fields& f) { f("calendars", calendars)("eventColors", eventColors); }
};

// The body of an event creation.
struct meetingInput {
  std::string id;         // 32 characters of 0-9 and a-v, chosen by the client
  std::string accountId;  // the route takes the account from its path
  std::string calendarId;
  std::string summary, description, location;
  std::string start, end, timeZone;  // a timed event
  std::string startDate, endDate;    // an all-day event; the end day is exclusive
  std::vector<std::string> guests;
  std::string colorId;
  bool sendInvitations = false;
  bool addGoogleMeet = false;
  std::string conferenceRequestId;
  void describe(json::Fields& f) {
    f("id", id)("accountId", accountId, json::omitEmpty)("calendarId", calendarId)("summary", summary)(
        "description", description)("location", location)("start", start)("end", end)("timeZone", timeZone)(
        "startDate", startDate)("endDate", endDate)("guests", guests)("colorId", colorId)(
        "sendInvitations", sendInvitations)("addGoogleMeet", addGoogleMeet)("conferenceRequestId", conferenceRequestId);
  }
};

// The body of an event change. An absent (or null) optional member leaves that value as it is;
// a present one, even an empty text, is set.
struct meetingUpdateInput {
  std::string calendarId;
  std::string etag;
  std::string summary;
  std::optional<std::string> description, location, colorId;
  std::optional<std::vector<std::string>> guests;  // the complete new guest list when present
  bool sendInvitations = false;
  std::optional<std::string> start, end, timeZone;
  std::optional<std::string> startDate, endDate;
  bool addGoogleMeet = false;
  std::string conferenceRequestId;
  void describe(json::Fields& f) {
    f("calendarId", calendarId)("etag", etag)("summary", summary)("description", description, json::omitEmpty)(
        "location", location, json::omitEmpty)("colorId", colorId, json::omitEmpty)("guests", guests, json::omitEmpty)(
        "sendInvitations", sendInvitations)("start", start, json::omitEmpty)("end", end, json::omitEmpty)(
        "timeZone", timeZone, json::omitEmpty)("startDate", startDate, json::omitEmpty)(
        "endDate", endDate, json::omitEmpty)("addGoogleMeet", addGoogleMeet)(
        "conferenceRequestId", conferenceRequestId, json::omitEmpty);
  }
};

// The availability body and answer.
struct availabilityInput {
  std::string start, end;
  std::vector<std::string> guests;
  std::vector<std::string> calendarIds;
  void describe(json::Fields& f) { f("start", start)("end", end)("guests", guests)("calendarIds", calendarIds); }
};

struct busyInterval {
  std::string start, end;
  void describe(json::Fields& f) { f("start", start)("end", end); }
};

struct freeBusyError {
  std::string reason;
  void describe(json::Fields& f) { f("reason", reason); }
};

struct freeBusyCalendar {
  std::vector<busyInterval> busy;
  std::vector<freeBusyError> errors;
  void describe(json::Fields& f) { f("busy", busy)("errors", errors); }
};

struct availabilityAnswer {
  std::map<std::string, freeBusyCalendar> calendars;
  void describe(json::Fields& f) { f("calendars", calendars); }
};

}  // namespace velmora
