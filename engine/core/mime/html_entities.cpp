/*
 * Replaces character references in text with the UTF-8 they stand for, in one pass from left to
 * right. The scan copies plain runs to the output and hands each ampersand to the numeric or the
 * named decoder. Both append to the shared output and return the number of input bytes used, where
 * 0 means nothing was appended and the ampersand is literal. Named references go through a binary
 * search of a table, so that table must stay sorted by name.
 */
#include "core/mime/html_entities.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

struct EntityEntry {
  std::string_view name;
  std::string_view value;
};

#include "html_entities_table.inc"

// Numbers 0x80..0x9F name windows-1252 characters in real pages; browsers map them.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects a character that isHexDigit accepts; setting bit 0x20 folds capitals to small letters,
// so 'F' and 'f' both give 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes the reference that starts at text[at] ("&"). Gives the number of bytes consumed,
// or 0 when no reference starts there.
std::size_t decodeNumeric(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;  // past "&#"
  bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  std::size_t digitsStart = i;
  char32_t value = 0;
  bool tooBig = false;
  while (i < text.size() && (hex ? isHexDigit(text[i]) : isDigit(text[i]))) {
    value = value * (hex ? 16 : 10) + char32_t(hex ? hexValue(text[i]) : text[i] - '0');
    if (value > 0x10FFFF) {
      tooBig = true;
      value = 0x110000;  // keep it bounded; the digits that follow change nothing
    }
    ++i;
  }
  // No digits, as in "&#x;", means no reference: nothing has been appended yet, so the caller
  // keeps the ampersand and reads the rest as text.
  if (i == digitsStart) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  if (tooBig || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    value = utf8::kReplacement;
  } else if (value >= 0x80 && value <= 0x9F) {
    // 0x80 becomes index 0, so "&#128;" comes out as U+20AC, the euro sign.
    value = kC1Replacements[value - 0x80];
  }
  utf8::append(out, value);
  return i - at;
}

std::size_t decodeNamed(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 1;
  while (i < text.size() && isAlnum(text[i]) && i - at <= kLongestEntityName) ++i;
  std::size_t runEnd = i;
  if (runEnd == at + 1) return 0;
  // The name with its semicolon is tried first, so a full name wins over a shorter legacy one
  // inside it.
  if (i < text.size() && text[i] == ';') {
    std::string_view withSemicolon = text.substr(at + 1, i + 1 - (at + 1));
    std::string_view value = lookupHtmlEntity(withSemicolon);
    if (!value.empty()) {
      out += value;
      return i + 1 - at;
    }
  }
  // Longest legacy name that is a prefix of the run: "&notit;" reads as "¬" then "it;".
  std::size_t maxLen = std::min(runEnd - (at + 1), kLongestLegacyEntityName);
  for (std::size_t len = maxLen; len >= 2; --len) {
    std::string_view value = lookupHtmlEntity(text.substr(at + 1, len));
    if (!value.empty()) {
      out += value;
      // The ampersand counts too: in "&notit;" the match is "not", so 4 bytes are used and "it;"
      // is left to the caller.
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

std::string_view lookupHtmlEntity(std::string_view name) {
  const auto* end = std::end(kEntityTable);
  const auto* it = std::lower_bound(std::begin(kEntityTable), end, name,
                                    [](const EntityEntry& e, std::string_view n) { return e.name < n; });
  if (it != end && it->name == name) return it->value;
  return {};
}

std::string decodeHtmlEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const void* amp = std::memchr(text.data() + i, '&', text.size() - i);
    if (!amp) {
      out.append(text.data() + i, text.size() - i);
      break;
    }
    std::size_t at = static_cast<const char*>(amp) - text.data();
    out.append(text.data() + i, at - i);
    std::size_t used = 0;
    // An ampersand that is the last byte has no character after it to look at.
    if (at + 1 < text.size()) {
      used = text[at + 1] == '#' ? decodeNumeric(text, at, out) : decodeNamed(text, at, out);
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    // Decoded output is not scanned again: "&amp;lt;" gives "&lt;".
    i = at + used;
  }
  return out;
}

}  // namespace velmora
