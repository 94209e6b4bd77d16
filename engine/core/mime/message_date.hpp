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

// The point in time the value names, only when its zone says where it was written: a numeric
// offset, or one of the names the standard gives an offset ("UT", "GMT", the North American
// ones) or "UTC". A Date whose zone is any other name reads as UTC for showing, but the moment it
// meant is not known: "10:00 CET" is not "10:00 +0000". Nothing for such a Date or one that does
// not parse.
std::optional<std::chrono::system_clock::time_point> parseMessageMoment(std::string_view value);

}  // namespace velmora
