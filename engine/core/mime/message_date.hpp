#pragma once
// The Date header read strictly: RFC 5322 date-time with its obsolete forms (two- and
// three-digit years, zone names in any letter case, comments between the parts). A zone name
// the reader does not know is UTC with the local zone unknown, as the standard says, rather
// than a reason to refuse the whole Date. Anything else does not parse, so a date read only in
// part never becomes a wrong time.
#include <chrono>
#include <optional>
#include <string_view>

namespace velmora {

// The point in time the value names, or nothing when it is not a whole date-time or lies
// outside what the system clock can hold.
std::optional<std::chrono::system_clock::time_point> parseMessageDate(std::string_view value);

}  // namespace velmora
