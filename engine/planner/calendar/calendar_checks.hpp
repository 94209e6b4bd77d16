#pragma once
// The checks every caller of the calendar applies to what it sends Google: time windows, all-day
// ranges, guest lists, event ids, colours, and the choice of calendars. The assistant and the
// protocol service call these directly, so each contract below is exact.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/times.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora {

// The zero instant (min()) sorts before every real one (RFC 3339 instants lie in 1678..2261).
inline constexpr Instant kZeroInstant = Instant::min();

using Span = std::chrono::nanoseconds;
inline constexpr Span daysSpan(long long n) { return std::chrono::hours(24 * n); }

// A calendar date "YYYY-MM-DD" that exists, as midnight UTC.
std::optional<Instant> parseCalendarDate(std::string_view text);

// Both parse, the end is strictly after the start, and the span is at most `longest` (exactly
// `longest` passes). Otherwise the time-range sentence. The instants come back either way (the
// zero instant where parsing failed).
struct TimeRange {
  Instant start = kZeroInstant, end = kZeroInstant;
  std::optional<Error> error;
};
TimeRange timeRange(std::string_view start, std::string_view end, Span longest);

// Two calendar dates, the exclusive end strictly after the start, at most `longest` apart.
bool validDateRange(std::string_view start, std::string_view end, Span longest);

// At most `most` bare addresses (no display name, no angle brackets, no blanks around), each at
// most 254 bytes, none repeating an earlier one regardless of case, no CR, LF or NUL.
bool validGuestsLimit(const std::vector<std::string>& guests, std::size_t most);

// The same rule, told: nothing when the list passes, else a `problem` naming the guest list (and
// the guest, when it can be shown) with what to change.
std::optional<Error> guestListProblem(const std::vector<std::string>& guests, std::size_t most);

// Same length, and every attendee's address (lower-cased) is among the guests (lower-cased).
bool sameGuestEmails(const std::vector<std::string>& guests, const std::vector<calendarAttendee>& attendees);

// One attendee per guest, in guest order: the existing record, whole, when its address matches
// the guest regardless of case (a later duplicate wins); otherwise a record with the guest's
// address as given. Existing attendees that are no longer guests are dropped.
std::vector<calendarAttendee> mergeCalendarAttendees(const std::vector<std::string>& guests,
                                                     const std::vector<calendarAttendee>& existing);

// 1 to 1024 bytes of A-Z, a-z, 0-9, "_" and "-".
bool validExistingEventID(std::string_view id);

// The text when it is "#" and six hexadecimal digits (either case), else empty.
std::string safeGoogleColor(std::string_view text);

// The start's date-time when valid, else its date at midnight UTC, else the zero instant.
Instant eventStartTime(const calendarEvent& event);

// The calendars a request works on. With ids: at most 50 given (repeats counted), each listed
// (and event-readable when `readableOnly`), in the order given without repeats. Without ids:
// every calendar (every event-readable one when `readableOnly`), at most 50.
Result<std::vector<calendarResource>> calendarIDs(const std::vector<std::string>& requested,
                                                  const std::vector<calendarResource>& calendars, bool readableOnly);

// A new event's id: exactly 32 characters of "0"-"9" and "a"-"v".
bool validNewEventID(std::string_view id);
// A meeting request's id: 16 to 128 letters, digits, "_" or "-".
bool validConferenceRequestID(std::string_view id);
// An entity tag: 1 to 1024 bytes, each printable ASCII (space to "~").
bool validEtag(std::string_view etag);
// Whether the zone is one of the system's zone database; the empty name stands for UTC. Names
// are looked up in the database, never opened as paths.
bool zoneLoads(std::string_view name);

}  // namespace velmora
