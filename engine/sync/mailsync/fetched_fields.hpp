#pragma once
// Reading the parts of a FETCH answer the import needs: the Message-ID of a fetched header
// section and the server's INTERNALDATE.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mailsync {

// The Message-ID of a header section, read by the same identifier parser the message import
// uses, so that a copy is recognised exactly when import would store it under the same id.
// Empty when the field is missing or is not a clean identifier (such a message is fetched whole).
std::string headerMessageId(std::string_view headerSection);

// Whether a FETCH answer's flags hold `flag` (system flags compare exactly, as servers send them).
bool hasFlag(const std::vector<std::string>& flags, std::string_view flag);

// Whether a FETCH answer's section (upper-cased, as the parser keeps it) is the one asked for:
// some servers echo the field names of HEADER.FIELDS as quoted strings, which name the same
// section.
bool sameSection(std::string_view answered, std::string_view asked);

// "17-Jul-1996 02:44:25 -0700" (the day may be written with a leading blank); none when the
// text is not exactly that form.
std::optional<std::chrono::system_clock::time_point> parseInternalDate(std::string_view text);

}  // namespace velmora::mailsync
