#pragma once
// Time texts that travel in JSON and sit in text columns: RFC 3339 instants and calendar dates.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional "." with 1 to 9 digits, then "Z" or
// "+HH:MM"/"-HH:MM". Fields are checked (a day the month lacks, hour 24, second 60 are refused);
// years outside 1678..2261, which an instant cannot hold, are refused too.
std::optional<Instant> parseRFC3339(std::string_view text);

// UTC with as many fraction digits as the instant needs (none when it falls on a whole second),
// trailing zeros removed, then "Z".
std::string formatRFC3339Nano(Instant t);

// "YYYY-MM-DD" with four, two and two digits naming a day that exists.
bool validCalendarDate(std::string_view text);

// The same moment one calendar year later (29 February becomes 1 March).
std::chrono::system_clock::time_point oneYearAfter(std::chrono::system_clock::time_point t);

}  // namespace velmora
