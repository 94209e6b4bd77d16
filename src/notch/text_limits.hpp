#pragma once
// Character limits on texts that pass between the two pages. A character is a Unicode scalar
// value of well-formed UTF-8 (the JSON decoder refuses anything else), so cutting at a lead
// byte never splits one.
#include <string>
#include <string_view>

namespace velmora::desktop::notch {

// The first `n` characters of `text`; a shorter text unchanged.
std::string truncateChars(std::string_view text, size_t n);

// The number of characters of `text`.
size_t charCount(std::string_view text);

// `text` without Unicode White_Space characters at either end.
std::string trimWhiteSpace(std::string_view text);

}  // namespace velmora::desktop::notch
