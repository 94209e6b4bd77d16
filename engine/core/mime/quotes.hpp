#pragma once
// The new text of a plain body apart from the quoted history under it, and the one-line
// preview that the message list shows.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::size_t kSnippetChars = 160;

struct QuoteSplit {
  std::string text;    // the new text, trailing white space removed
  std::string quoted;  // the quoted tail, empty when there is none
};

// Splits at the first line that opens a quoted tail: an "On ... wrote:" line, an
// "-- Original Message --" line, or a ">" line when only ">" lines and blank lines follow.
// Without one the whole body is new text, unchanged.
QuoteSplit splitQuoted(std::string_view body);

// True for a line (already trimmed) that introduces quoted history: "On ... wrote:" or
// "-- Original Message --" in any case.
bool isQuoteHeaderLine(std::string_view trimmedLine);

// True when every line begins with ">" or is blank.
bool allQuoted(const std::vector<std::string_view>& lines);

// The new text (or the whole body when that is empty) without direction controls, with white
// space collapsed and cut to 160 characters; invalid bytes count as one character each and come out as U+FFFD.
std::string snippet(std::string_view body);

}  // namespace velmora
