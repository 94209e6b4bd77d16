/*
 * Turns the raw arguments of a write tool into checked, canonical JSON. decodeMCPWrite picks a
 * record and a rule function by tool name, and decodeRecord decodes into that record, applies the
 * rules and encodes it again. writeArgumentHash reduces the tool name and that text to a
 * fingerprint, so it should be given the canonical form and not the caller's own text. New events
 * are converted by meetingOf first, so that validMCPMeeting holds their limits in one place.
 */
#include "writes/write_records.hpp"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "core/attachments/file_cache.hpp"
#include "core/base/times.hpp"
#include "core/store/task_records.hpp"
#include "planner/calendar/calendar_checks.hpp"

namespace velmora {

namespace {


// `rules` is a plain function pointer, so the lambdas passed in cannot capture anything; they
// judge the decoded record alone.
template <class T>
Result<decodedWrite> decodeRecord(std::string_view arguments, T& record, bool (*rules)(const T&)) {
  // Tested from left to right: text that is empty or above 32768 bytes is refused before any
  // decoding is done.
  if (arguments.empty() || arguments.size() > 32768 || !json::decode(arguments, record)) return fail(requestInvalid());
  if (!rules(record) || !validRequestId(record.requestId)) return fail(requestInvalid());
  // Encoding the record again removes differences in spacing and member order. A task sent with
  // empty notes and one sent without notes give the same text, because empty notes are left out.
  return decodedWrite{record.requestId, json::encode(record).text};
}

bool validTask(const mcpTaskInput& t) { return taskInput{t.title, t.notes, t.status, t.dueDate, t.threadId}.valid(); }

// Only the account is required. The other members are limited in bytes, not characters, and may be
// empty.
bool validDraft(const mcpDraftInput& d) {
  return singleLine(d.accountId, 256) && d.to.size() <= 4096 && d.cc.size() <= 4096 && d.subject.size() <= 1000 &&
         d.body.size() <= 20000 && d.threadId.size() <= 2048 && d.draftId.size() <= 2048 && d.forwardOf.size() <= 2048;
}

// The calendar, entity tag and summary are required even when the summary does not change; the
// other texts are checked only when present.
bool validUpdateEvent(const mcpUpdateEventInput& e) {
  if (!singleLine(e.calendarId, 1024) || !validEtag(e.etag) || trimSpace(e.summary).empty() ||
      e.summary.size() > 500)
    return false;
  if (e.description && e.description->size() > 20000) return false;
  if (e.location && e.location->size() > 1000) return false;
  if (e.guests && !validGuestsLimit(*e.guests, 500)) return false;
  // Exactly one complete form must be given. A start date together with a start time makes both
  // flags false and is refused, and so is a change with no times at all, so an update must restate
  // when the event takes place.
  bool allDay = e.startDate && e.endDate && !e.start && !e.end && !e.timeZone;
  bool timed = !e.startDate && !e.endDate && e.start && e.end && e.timeZone;
  if (allDay) return validDateRange(*e.startDate, *e.endDate, daysSpan(366));
  // An existing event may span up to 366 days in either form, far more than validMCPMeeting allows
  // for a new one.
  if (timed) return !timeRange(*e.start, *e.end, daysSpan(366)).error && zoneLoads(*e.timeZone);
  return false;
}

}  // namespace

bool validRequestId(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// The length 3 is spelled out because the set begins with a NUL, which would otherwise end the
// literal and leave nothing to search for.
bool singleLine(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}






bool validMCPMeeting(const meetingInput& e) {
  if (!singleLine(e.calendarId, 1024) || trimSpace(e.summary).empty() || e.summary.size() > 500 ||
      e.description.size() > 20000 || e.location.size() > 1000 || !validGuestsLimit(e.guests, 20) ||
      e.colorId.size() > 10)
    return false;
  // A single date is enough to choose the all-day form, and then a start or end time is refused
  // rather than ignored. All-day events may span 31 days, timed ones 7.
  if (!e.startDate.empty() || !e.endDate.empty())
    return e.start.empty() && e.end.empty() && validDateRange(e.startDate, e.endDate, daysSpan(31));
  return !timeRange(e.start, e.end, daysSpan(7)).error && zoneLoads(e.timeZone);
}

// The id, account and conference request id keep their defaults here; calendarWrite fills them in
// afterwards.
meetingInput meetingOf(const mcpCreateEventInput& e) {
  meetingInput m;
  m.calendarId = e.calendarId;
  m.summary = e.summary;
  m.description = e.description;
  m.start = e.start;
  m.end = e.end;
  m.timeZone = e.timeZone;
  m.location = e.location;
  m.guests = e.guests;
  m.colorId = e.colorId;
  m.sendInvitations = e.sendInvitations;
  m.startDate = e.startDate;
  m.endDate = e.endDate;
  m.addGoogleMeet = e.addGoogleMeet;
  return m;
}

bool validNewEvent(const mcpCreateEventInput& e) { return validMCPMeeting(meetingOf(e)); }

Result<decodedWrite> decodeMCPWrite(std::string_view tool, std::string_view arguments) {
  if (tool == "create_task" || tool == "update_task") {
    mcpTaskWrite w;
    bool update = tool == "update_task";
    // The unary plus turns each lambda into a function pointer, giving both arms of the
    // conditional the same type. An update needs the task id and the stamp last read.
    auto rules = update ? +[](const mcpTaskWrite& w) {
      return validTask(w.task) && singleLine(w.taskId, 256) && singleLine(w.expectedUpdatedAt, 80);
    }
                        : +[](const mcpTaskWrite& w) {
                            // A creation that carries a task id or a stamp is refused, so an
                            // update sent under the wrong tool name cannot add a second task.
                            return validTask(w.task) && w.taskId.empty() && w.expectedUpdatedAt.empty();
                          };
    return decodeRecord(arguments, w, rules);
  }
  if (tool == "delete_task") {
    mcpTaskDelete w;
    // The record type is named explicitly because it cannot be deduced from a lambda; once it is
    // fixed, the lambda converts to the pointer parameter.
    return decodeRecord<mcpTaskDelete>(arguments, w, [](const mcpTaskDelete& w) {
      return singleLine(w.taskId, 256) && singleLine(w.expectedUpdatedAt, 80);
    });
  }
  if (tool == "create_event") {
    mcpEventCreate w;
    return decodeRecord<mcpEventCreate>(
        arguments, w, [](const mcpEventCreate& w) { return singleLine(w.accountId, 256) && validNewEvent(w.event); });
  }
  if (tool == "update_event") {
    mcpEventUpdate w;
    return decodeRecord<mcpEventUpdate>(arguments, w, [](const mcpEventUpdate& w) {
      return singleLine(w.accountId, 256) && validExistingEventID(w.eventId) && validUpdateEvent(w.event);
    });
  }
  if (tool == "delete_event") {
    mcpEventDelete w;
    return decodeRecord<mcpEventDelete>(arguments, w, [](const mcpEventDelete& w) {
      return singleLine(w.accountId, 256) && singleLine(w.calendarId, 1024) && validExistingEventID(w.eventId) &&
             validEtag(w.etag);
    });
  }
  // The three tools share one record and differ in the draft id: creating forbids it, updating
  // requires it and sending accepts either.
  if (tool == "create_draft" || tool == "update_draft" || tool == "send_email") {
    mcpDraftWrite w;
    if (tool == "create_draft")
      return decodeRecord<mcpDraftWrite>(
          arguments, w, [](const mcpDraftWrite& w) { return validDraft(w.draft) && w.draft.draftId.empty(); });
    if (tool == "update_draft")
      return decodeRecord<mcpDraftWrite>(
          arguments, w, [](const mcpDraftWrite& w) { return validDraft(w.draft) && !w.draft.draftId.empty(); });
    return decodeRecord<mcpDraftWrite>(arguments, w, [](const mcpDraftWrite& w) { return validDraft(w.draft); });
  }
  if (tool == "delete_draft") {
    mcpDraftDelete w;
    return decodeRecord<mcpDraftDelete>(arguments, w, [](const mcpDraftDelete& w) {
      return singleLine(w.accountId, 256) && singleLine(w.draftId, 2048);
    });
  }
  return fail(requestInvalid());
}

std::string writeArgumentHash(std::string_view tool, std::string_view canonical) {
  std::string message(tool);
  // The zero byte marks where the tool name ends. Without it, "ab" with "c" and "a" with "bc"
  // would both hash "abc".
  message += '\0';
  message += canonical;
  return sha256Hex(message);
}

}  // namespace velmora
