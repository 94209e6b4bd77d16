// Reading the date-times and dates that calendar requests carry, and the checks built on them.
#include <date/date.h>

#include <limits>

#include "planner/calendar/calendar_checks.hpp"

namespace velmora {
namespace {

// Reads exactly `n` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `text`, when it names a day that exists.
std::optional<date::sys_days> dayAt(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, m) || text[7] != '-' ||
      !digits(text, 8, 2, d))
    return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

// Days that nanoseconds since 1970 can hold on either side, with a margin for offsets.
bool representable(date::sys_days day) {
  constexpr auto limit = std::chrono::duration_cast<date::days>(std::chrono::nanoseconds::max()) - date::days{2};
  auto count = day.time_since_epoch();
  return count > -limit && count < limit;
}

// Whether `end` lies more than `longest` after `start`, without overflowing for instants far apart.
bool longerThan(Instant start, Instant end, Span longest) {
  __int128 apart = static_cast<__int128>(end.time_since_epoch().count()) - start.time_since_epoch().count();
  return apart > longest.count();
}

}  // namespace

std::optional<Instant> parseCalendarDate(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  auto day = dayAt(text);
  if (!day || !representable(*day)) return std::nullopt;
  return Instant{day->time_since_epoch()};
}

std::optional<Instant> parseRFC3339(std::string_view text) {
  auto day = dayAt(text);
  int hh = 0, mm = 0, ss = 0;
  if (!day || !representable(*day) || text.size() < 20 || text[10] != 'T' || !digits(text, 11, 2, hh) ||
      text[13] != ':' || !digits(text, 14, 2, mm) || text[16] != ':' || !digits(text, 17, 2, ss))
    return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  std::size_t at = 19;
  long long nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t first = at;
    long long scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;  // digits past the ninth only add zero
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return Instant{day->time_since_epoch()} + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss) + std::chrono::nanoseconds(nanos) - offset;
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
