#pragma once
// UTF-8 helpers shared by the mail text functions. Mail arrives with broken bytes often
// enough that every function here treats each byte of an invalid sequence as one
// character, which becomes U+FFFD wherever text is produced.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// Decodes one character at s[i]. On an invalid or truncated sequence gives U+FFFD with a
// length of 1, so the caller moves past exactly one byte.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length);

void append(std::string& out, char32_t c);

bool isValid(std::string_view s);

// The text with every byte of an invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);
// In place; cheap when the text is already valid.
void sanitizeInPlace(std::string& s);

// The white space of Unicode: ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the
// space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

std::string_view trimSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);

// Every run of white space becomes one blank and the ends are trimmed. The input must be
// valid UTF-8 (callers sanitise first).
std::string collapseSpaces(std::string_view s);

// The direction controls: embeddings, overrides and isolates, and the left-to-right,
// right-to-left and Arabic letter marks. A stranger's text that holds them can read as
// another ("report\u202Egnp.exe" shows as "reportexe.png"), and one left open turns the text
// after it around as well.
bool isDirectionControl(char32_t c);

// The first `maxChars` characters of the text with direction controls left out and white
// space collapsed and trimmed as above; any input, each invalid byte giving one U+FFFD.
// Reads no further than it needs.
std::string collapsedPrefix(std::string_view s, std::size_t maxChars);

// The first n characters; the text must be valid UTF-8.
std::string_view prefixChars(std::string_view s, std::size_t n, bool& cut);

}  // namespace velmora::utf8
