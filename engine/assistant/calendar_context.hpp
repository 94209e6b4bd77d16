#pragma once
// Calendar events for the assistant: the visible range the mail window sends, checked strictly
// and ranked against the question; or today's events of the user's Google calendars for a brief.
// "Today" is a local day, from its earliest instant to the earliest instant of the next day, so
// zones that skip or repeat midnight have a day like any other.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "assistant/context_records.hpp"
#include "assistant/generate_records.hpp"
#include "core/base/error.hpp"
#include "core/base/times.hpp"

namespace date {
class time_zone;
}

namespace velmora {
class Store;
struct calendarEvent;
}

namespace velmora::assistant {

struct DayWindow {
  Instant start, end;
};

// The earliest instant whose local date in `zone` is `day`.
Instant startOfLocalDay(std::chrono::sys_days day, const date::time_zone* zone);
// The local day of `t` in `zone`, as above.
DayWindow localDayWindow(Instant t, const date::time_zone* zone);
// A zone by name ("" is UTC); nothing for an unknown name or "Local".
const date::time_zone* loadZone(const std::string& name);
// A 10-character date at the start of that local day, or an RFC 3339 date-time with offset.
std::optional<Instant> parseVisibleCalendarTime(const std::string& text, const date::time_zone* zone);
// RFC 3339 with the zone's offset at that instant ("2025-03-01T00:00:00+01:00").
std::string formatWithOffset(Instant t, const date::time_zone* zone);

// The snapshot checked, its events cleaned and ranked (at most 40).
Result<CalendarSnapshot> visibleCalendarContext(Store& store, const CalendarSnapshot& snapshot,
                                                const std::string& instructions, const std::optional<AppContext>& app);

// What the brief needs of the calendar service: today's events of the used Google accounts, at
// most 8, with their sources.
class DayEvents {
 public:
  virtual ~DayEvents() = default;
  virtual Result<std::vector<ContextEvent>> events(std::stop_token stop, const std::vector<std::string>& accountIds,
                                                   const DayWindow& day, const std::string& zoneName) = 0;
};

// The stable context id of a Google event.
std::string calendarEventId(const std::string& accountId, const std::string& calendarId, const std::string& eventId);

// A Google event as the hosted service is given it, known there as `id`. Every text in it came
// from whoever wrote the event, so each is cut and cleaned of control characters, times and zone
// as much as the summary; `fallbackZone` stands in when the event names no zone of its own.
ContextEvent contextEventOf(const calendarEvent& event, std::string id, const std::string& accountId,
                            const std::string& calendarId, const std::string& fallbackZone);

}  // namespace velmora::assistant
