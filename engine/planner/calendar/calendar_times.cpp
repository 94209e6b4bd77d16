// The checks of the date-times and dates that calendar requests carry.
#include <string>

#include "planner/calendar/calendar_checks.hpp"

namespace velmora {
namespace {

// Whether `end` lies more than `longest` after `start`, without overflowing for instants far apart.
bool longerThan(Instant start, Instant end, Span longest) {
  __int128 apart = static_cast<__int128>(end.time_since_epoch().count()) - start.time_since_epoch().count();
  return apart > longest.count();
}

}  // namespace

std::optional<Instant> parseCalendarDate(std::string_view text) {
  if (!validCalendarDate(text)) return std::nullopt;
  return parseRFC3339(std::string(text) + "T00:00:00Z");
}

TimeRange timeRange(std::string_view start, std::string_view end, Span longest) {
  TimeRange range;
  auto s = parseRFC3339(start);
  auto e = parseRFC3339(end);
  if (s) range.start = *s;
  if (e) range.end = *e;
  if (!s || !e || *e <= *s || longerThan(*s, *e, longest))
    range.error = problem("Choose valid start and end times, with the end after the start.");
  return range;
}

bool validDateRange(std::string_view start, std::string_view end, Span longest) {
  auto s = parseCalendarDate(start);
  auto e = parseCalendarDate(end);
  return s && e && *e > *s && !longerThan(*s, *e, longest);
}

Instant eventStartTime(const calendarEvent& event) {
  if (!event.start.dateTime.empty())
    if (auto t = parseRFC3339(event.start.dateTime)) return *t;
  if (auto d = parseCalendarDate(event.start.date)) return *d;
  return kZeroInstant;
}

}  // namespace velmora
