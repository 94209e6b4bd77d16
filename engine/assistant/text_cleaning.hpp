#pragma once
// Every text the engine hands the hosted assistant service, and every text of a model reply it
// keeps, passes through these two functions: control characters out, a cap in characters, and
// for mail bodies the markup and quoted history removed first. Both are pure and bounded in time:
// a body is read only up to a fixed prefix, so a hostile 32 MiB message costs no more than a
// short one.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::assistant {

// Bytes of a stored body that are ever looked at; the longest cap (4000 characters of up to four
// bytes, plus markup) fits well inside.
inline constexpr std::size_t kBodyPrefixBytes = 64 * 1024;

// Invalid bytes become U+FFFD; controls up to U+00FF other than tab, line feed and carriage
// return are dropped; at most `n` characters are kept, then white space is trimmed at both ends.
std::string sanitizeAIText(std::string_view text, long n);

// The plain new text of a mail body: character references decoded, script/style/head elements
// and every tag removed, quoted history and quote-header lines dropped, then sanitizeAIText.
std::string sanitizeEmailBody(std::string_view body, long n);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence (invalid bytes count as one-byte characters).
std::string_view cutAtCharBoundary(std::string_view text, std::size_t maxBytes);

// Tags removed in one pass: script, style and head elements (with their content) and every
// "<...>" of 1 to 1000 characters each become one blank. A "<" with no ">" within reach stays.
std::string stripMarkup(std::string_view html);

}  // namespace velmora::assistant
