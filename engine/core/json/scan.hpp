#pragma once
// Finding where the first JSON value of a text ends, without parsing it, so that "one bad value"
// and "something after a good value" can be told apart and nesting depth can be bounded before
// any recursive work.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::json::detail {

// Nesting deeper than this is refused; no real record comes near it.
inline constexpr std::size_t kMaxDepth = 10000;

struct FirstValue {
  std::size_t begin = 0;  // first byte of the value (after leading white space)
  std::size_t end = 0;    // one past its last byte (the whole rest when it never closes)
  std::size_t depth = 0;  // deepest nesting seen
};

FirstValue scanFirstValue(std::string_view text);
bool isJsonSpace(char c);

// Length of the valid UTF-8 sequence at s[i] with its code point, or 0 when the bytes there are
// not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Length(std::string_view s, std::size_t i, unsigned& codePoint);
// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);
// Within JSON strings, a \u escape of a surrogate that is not part of a pair becomes \ufffd,
// the way browsers' own encoders can produce them and lenient decoders read them.
std::string replaceLoneSurrogates(std::string_view json);

}  // namespace velmora::json::detail
