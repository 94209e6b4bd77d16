/*
 * Turns the raw JSON arguments of a write tool into a checked request id and one canonical text,
 * without touching the store. decodeMCPWrite picks the record type and rules for the tool, and
 * decodeRecord applies the size limit, the decoding, the rules and the request id check in that
 * order. The canonical text is what later steps decode again and what writeArgumentHash digests,
 * so a limit loosened here reaches the executors too. Text limits count bytes, not characters. The
 * one check that looks outside its input is the time zone lookup on disk.
 */
#include "mcp/write_records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "core/attachments/file_cache.hpp"
#include "core/base/times.hpp"
#include "core/mime/addresses.hpp"
#include "core/store/task_records.hpp"

namespace velmora {

namespace {

bool printableASCII(std::string_view s, std::size_t most) {
  if (s.empty() || s.size() > most) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// The rules come as a plain function pointer, so callers that pass a lambda must name T: deduction
// does not see through the lambda's conversion.
template <class T>
Result<decodedWrite> decodeRecord(std::string_view arguments, T& record, bool (*rules)(const T&)) {
  if (arguments.empty() || arguments.size() > 32768 || !json::decode(arguments, record)) return fail(requestInvalid());
  if (!rules(record) || !validRequestId(record.requestId)) return fail(requestInvalid());
  // Encoding the decoded record again removes differences in spacing and member order, so a retry
  // that is formatted differently still hashes the same.
  return decodedWrite{record.requestId, json::encode(record).text};
}

bool validTask(const mcpTaskInput& t) { return taskInput{t.title, t.notes, t.status, t.dueDate, t.threadId}.valid(); }

// Only the account is required here. Empty recipients, subject and body pass; whether a draft may
// be saved or sent is left to validateMCPDraft.
bool validDraft(const mcpDraftInput& d) {
  return singleLine(d.accountId, 256) && d.to.size() <= 4096 && d.cc.size() <= 4096 && d.subject.size() <= 1000 &&
         d.body.size() <= 20000 && d.threadId.size() <= 2048 && d.draftId.size() <= 2048 && d.forwardOf.size() <= 2048;
}

bool validUpdateEvent(const mcpUpdateEventInput& e) {
  if (!singleLine(e.calendarId, 1024) || !printableASCII(e.etag, 1024) || trimSpace(e.summary).empty() ||
      e.summary.size() > 500)
    return false;
  if (e.description && e.description->size() > 20000) return false;
  if (e.location && e.location->size() > 1000) return false;
  if (e.guests && !validGuests(*e.guests, 500)) return false;
  // Exactly one complete form must be present. Dates together with a timeZone make both flags
  // false, and so does leaving out all times, so either update is refused.
  bool allDay = e.startDate && e.endDate && !e.start && !e.end && !e.timeZone;
  bool timed = !e.startDate && !e.endDate && e.start && e.end && e.timeZone;
  if (allDay) return validDates(*e.startDate, *e.endDate, 366);
  // The zone must be present for a timed event but may be empty; a name that is given must exist.
  if (timed) return validTimes(*e.start, *e.end, 366) && (e.timeZone->empty() || knownTimeZone(*e.timeZone));
  return false;
}

}  // namespace

bool validRequestId(std::string_view id) {
  // The cast below matters, because isalnum is undefined for a negative char.
  if (id.size() < 8 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// The length 3 is given explicitly because the set starts with a NUL; read as a C string it would
// be empty and match nothing.
bool singleLine(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validExistingEventId(std::string_view id) {
  if (id.empty() || id.size() > 1024) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// One bad entry or repeat refuses the whole list; an empty list passes.
bool validGuests(const std::vector<std::string>& guests, std::size_t most) {
  if (guests.size() > most) return false;
  std::set<std::string> seen;
  for (const auto& g : guests) {
    if (g.empty() || g.size() >= 255 || g.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return false;
    auto parsed = parseAddressList(g);
    if (parsed.size() != 1 || parsed[0].Email != g) return false;
    std::string lower = g;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!seen.insert(lower).second) return false;
  }
  return true;
}

// The name becomes part of a file path, hence the narrow character set and no leading slash.
// "Europe/Paris" is accepted if that file is installed, while "Europe" is a directory and fails
// the regular-file test.
bool knownTimeZone(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+';
      }))
    return false;
  struct stat st {};
  std::string path = "/usr/share/zoneinfo/" + std::string(name);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool validTimes(std::string_view start, std::string_view end, int days) {
  auto s = parseRFC3339(start), e = parseRFC3339(end);
  // The end must be strictly later, and the limit itself is allowed: with 7 days, exactly 168
  // hours pass and one second more does not.
  return s && e && *e > *s && *e - *s <= std::chrono::hours(24) * days;
}

// Both dates are read as midnight UTC, so each day is 24 hours whatever the local clock changes.
// The end must be after the start, so a one-day event ends on the next date; with a limit of 31, 1
// March to 1 April just fits.
bool validDates(std::string_view start, std::string_view end, int days) {
  if (!validCalendarDate(start) || !validCalendarDate(end)) return false;
  auto s = parseRFC3339(std::string(start) + "T00:00:00Z"), e = parseRFC3339(std::string(end) + "T00:00:00Z");
  return s && e && *e > *s && *e - *s <= std::chrono::hours(24) * days;
}

bool validNewEvent(const mcpCreateEventInput& e) {
  if (!singleLine(e.calendarId, 1024) || trimSpace(e.summary).empty() || e.summary.size() > 500 ||
      e.description.size() > 20000 || e.location.size() > 1000 || !validGuests(e.guests, 20) || e.colorId.size() > 10)
    return false;
  // A single date is enough to choose the all-day form, so a lone startDate is refused by
  // validDates and not treated as a timed event.
  if (!e.startDate.empty() || !e.endDate.empty())
    return e.start.empty() && e.end.empty() && validDates(e.startDate, e.endDate, 31);
  return validTimes(e.start, e.end, 7) && (e.timeZone.empty() || knownTimeZone(e.timeZone));
}

Result<decodedWrite> decodeMCPWrite(std::string_view tool, std::string_view arguments) {
  if (tool == "create_task" || tool == "update_task") {
    mcpTaskWrite w;
    bool update = tool == "update_task";
    // The unary plus turns both lambdas into the same function pointer type, which the conditional
    // operator needs. Creation insists on an empty id and stamp, so arguments meant for an update
    // are refused.
    auto rules = update ? +[](const mcpTaskWrite& w) {
      return validTask(w.task) && singleLine(w.taskId, 256) && singleLine(w.expectedUpdatedAt, 80);
    }
                        : +[](const mcpTaskWrite& w) {
                            return validTask(w.task) && w.taskId.empty() && w.expectedUpdatedAt.empty();
                          };
    return decodeRecord(arguments, w, rules);
  }
  if (tool == "delete_task") {
    mcpTaskDelete w;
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
      return singleLine(w.accountId, 256) && validExistingEventId(w.eventId) && validUpdateEvent(w.event);
    });
  }
  if (tool == "delete_event") {
    mcpEventDelete w;
    return decodeRecord<mcpEventDelete>(arguments, w, [](const mcpEventDelete& w) {
      return singleLine(w.accountId, 256) && singleLine(w.calendarId, 1024) && validExistingEventId(w.eventId) &&
             printableASCII(w.etag, 1024);
    });
  }
  if (tool == "create_draft" || tool == "update_draft" || tool == "send_email") {
    mcpDraftWrite w;
    if (tool == "create_draft")
      return decodeRecord<mcpDraftWrite>(
          arguments, w, [](const mcpDraftWrite& w) { return validDraft(w.draft) && w.draft.draftId.empty(); });
    if (tool == "update_draft")
      return decodeRecord<mcpDraftWrite>(
          arguments, w, [](const mcpDraftWrite& w) { return validDraft(w.draft) && !w.draft.draftId.empty(); });
    // Sending accepts a draft with or without an id, unlike create_draft, which forbids one, and
    // update_draft, which requires one.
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
  // The NUL marks where the tool name ends, so "ab" with "c" and "a" with "bc" give different
  // messages.
  message += '\0';
  message += canonical;
  return sha256Hex(message);
}

}  // namespace velmora
