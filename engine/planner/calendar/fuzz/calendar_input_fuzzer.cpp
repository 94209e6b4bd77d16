// What Google and the calendar routes hand the planner: date-times, dates, guest lists and event
// replies. Any bytes must be read or refused without crashing, and what is accepted must hold
// together (an accepted range is ordered, a merge gives one attendee per guest).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "planner/calendar/calendar_checks.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tab = text.find('\t');
  std::string_view start = text.substr(0, tab), end = tab == std::string_view::npos ? "" : text.substr(tab + 1);

  auto range = timeRange(start, end, daysSpan(366));
  if (!range.error && !(range.start < range.end)) std::abort();
  if (validDateRange(start, end, daysSpan(366)) && !(*parseCalendarDate(start) < *parseCalendarDate(end))) std::abort();
  (void)parseRFC3339(text);

  std::vector<std::string> guests;
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    guests.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  (void)validGuestsLimit(guests, 500);

  calendarEvent event;
  if (json::decodeSkippingUnknown(text, event)) {
    (void)eventStartTime(event);
    (void)sameGuestEmails(guests, event.attendees);
    if (mergeCalendarAttendees(guests, event.attendees).size() != guests.size()) std::abort();
    (void)json::encode(event);
  }
  (void)zoneLoads(start);
  (void)safeGoogleColor(text);
  return 0;
}
