#pragma once
// The argument records of the ten direct write tools and their rules. Members are in canonical
// order; optional members are left out of the canonical form when empty. The members of an event
// change that "may be absent" are optionals: absent leaves the property as it is, a present empty
// value (an empty description, an empty guest list, "" for the colour) clears it and is kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora {

struct mcpTaskInput {
  std::string title, notes, status, dueDate, threadId;
  void describe(json::Fields& f) {
    f("title", title)("notes", notes, json::omitEmpty)("status", status)("dueDate", dueDate, json::omitEmpty)(
        "threadId", threadId, json::omitEmpty);
  }
};

struct mcpTaskWrite {
  std::string requestId;
  mcpTaskInput task;
  std::string taskId, expectedUpdatedAt;
  void describe(json::Fields& f) {
    f("requestId", requestId)("task", task)("taskId", taskId, json::omitEmpty)(
        "expectedUpdatedAt", expectedUpdatedAt, json::omitEmpty);
  }
};

struct mcpTaskDelete {
  std::string requestId, taskId, expectedUpdatedAt;
  void describe(json::Fields& f) {
    f("requestId", requestId)("taskId", taskId)("expectedUpdatedAt", expectedUpdatedAt);
  }
};

struct mcpCreateEventInput {
  std::string calendarId, summary, description, start, end, timeZone, location;
  std::vector<std::string> guests;
  std::string colorId;
  bool sendInvitations = false;
  std::string startDate, endDate;
  bool addGoogleMeet = false;
  void describe(json::Fields& f) {
    f("calendarId", calendarId)("summary", summary)("description", description, json::omitEmpty)(
        "start", start, json::omitEmpty)("end", end, json::omitEmpty)("timeZone", timeZone, json::omitEmpty)(
        "location", location, json::omitEmpty)("guests", guests, json::omitEmpty)("colorId", colorId, json::omitEmpty)(
        "sendInvitations", sendInvitations, json::omitEmpty)("startDate", startDate, json::omitEmpty)(
        "endDate", endDate, json::omitEmpty)("addGoogleMeet", addGoogleMeet, json::omitEmpty);
  }
};

struct mcpEventCreate {
  std::string requestId, accountId;
  mcpCreateEventInput event;
  void describe(json::Fields& f) { f("requestId", requestId)("accountId", accountId)("event", event); }
};

struct mcpUpdateEventInput {
  std::string calendarId, etag, summary;
  std::optional<std::string> description, location;
  std::optional<std::vector<std::string>> guests;
  std::optional<std::string> colorId;
  bool sendInvitations = false;
  std::optional<std::string> start, end, timeZone, startDate, endDate;
  bool addGoogleMeet = false;
  void describe(json::Fields& f) {
    f("calendarId", calendarId)("etag", etag)("summary", summary)("description", description, json::omitEmpty)(
        "location", location, json::omitEmpty)("guests", guests, json::omitEmpty)("colorId", colorId, json::omitEmpty)(
        "sendInvitations", sendInvitations, json::omitEmpty)("start", start, json::omitEmpty)(
        "end", end, json::omitEmpty)("timeZone", timeZone, json::omitEmpty)("startDate", startDate, json::omitEmpty)(
        "endDate", endDate, json::omitEmpty)("addGoogleMeet", addGoogleMeet, json::omitEmpty);
  }
};

struct mcpEventUpdate {
  std::string requestId, accountId, eventId;
  mcpUpdateEventInput event;
  void describe(json::Fields& f) {
    f("requestId", requestId)("accountId", accountId)("eventId", eventId)("event", event);
  }
};

struct mcpEventDelete {
  std::string requestId, accountId, calendarId, eventId, etag;
  bool sendInvitations = false;
  void describe(json::Fields& f) {
    f("requestId", requestId)("accountId", accountId)("calendarId", calendarId)("eventId", eventId)("etag", etag)(
        "sendInvitations", sendInvitations, json::omitEmpty);
  }
};

struct mcpDraftInput {
  std::string accountId, to, cc, subject, body, threadId, draftId, forwardOf;
  void describe(json::Fields& f) {
    f("accountId", accountId)("to", to, json::omitEmpty)("cc", cc, json::omitEmpty)("subject", subject)("body", body)(
        "threadId", threadId, json::omitEmpty)("draftId", draftId, json::omitEmpty)(
        "forwardOf", forwardOf, json::omitEmpty);
  }
};

struct mcpDraftWrite {
  std::string requestId;
  mcpDraftInput draft;
  void describe(json::Fields& f) { f("requestId", requestId)("draft", draft); }
};

struct mcpDraftDelete {
  std::string requestId, accountId, draftId;
  void describe(json::Fields& f) { f("requestId", requestId)("accountId", accountId)("draftId", draftId); }
};

// A validated write: its request id and its canonical arguments.
struct decodedWrite {
  std::string requestId, canonical;
};

// Selects the record by tool name, decodes strictly, checks every rule and encodes the canonical
// form. Every failure is plain "invalid request".
Result<decodedWrite> decodeMCPWrite(std::string_view tool, std::string_view arguments);

// ^[A-Za-z0-9_.:-]{8,128}$
bool validRequestId(std::string_view id);
// Not empty, at most `most` bytes, no NUL, CR or LF.
bool singleLine(std::string_view text, std::size_t most);
// The limits of a new event (calendar, summary, texts, guests, colour, times); the assistant's
// event actions and event proposals use them too.
bool validMCPMeeting(const meetingInput& m);
bool validNewEvent(const mcpCreateEventInput& e);
// A new event's members as the event creation route takes them (no id, no account).
meetingInput meetingOf(const mcpCreateEventInput& e);

// Lower-case hexadecimal SHA-256 of the tool name, a zero byte and the canonical arguments.
std::string writeArgumentHash(std::string_view tool, std::string_view canonical);

}  // namespace velmora
