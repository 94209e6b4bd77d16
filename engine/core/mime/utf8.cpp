/*
 * Decodes, checks, repairs, trims and shortens UTF-8 text, with `decode` as the base of the
 * functions that walk over characters. They handle ASCII bytes directly and call `decode` from
 * 0x80 up, moving on by the length it reports. A length of 1 for such a byte marks it as invalid,
 * which is how validation and repair find broken input. The trimming functions and `prefixChars`
 * return views into the caller's text, so that text must outlive them.
 */
#include "core/mime/utf8.hpp"

namespace velmora::utf8 {

// `i` must be below `s.size()`, as the first byte is read without a check.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t left = s.size() - i;
  unsigned char b0 = p[0];
  // Set up front so that every failing return below reports one byte; the valid longer forms
  // overwrite it last.
  length = 1;
  if (b0 < 0x80) return b0;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // invalid and nothing past the end is touched.
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms, so two bytes need no
  // range check afterwards. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    length = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacement;
    char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;  // overlong or surrogate
    length = 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacement;
    char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                 (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // F0 can start an overlong form, and F4 can reach beyond the last code point, U+10FFFF.
    if (c < 0x10000 || c > 0x10FFFF) return kReplacement;
    length = 4;
    return c;
  }
  return kReplacement;
}

// Picks the shortest form for the value: 0xE9 becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. The
// value itself is not checked.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Length of the valid prefix of s.
static std::size_t validPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs dominate mail text; skip them eight bytes at a time.
    while (i + 8 <= s.size()) {
      unsigned long long w;
      // Copying avoids an unaligned read through a cast pointer.
      __builtin_memcpy(&w, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so zero means all are ASCII,
      // whatever the byte order.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    decode(s, i, n);
    if (n == 1) return i;  // a byte of 0x80 or above that starts no valid sequence
    i += n;
  }
  return s.size();
}

bool isValid(std::string_view s) { return validPrefix(s) == s.size(); }

std::string sanitize(std::string_view s) {
  std::size_t good = validPrefix(s);
  std::string out(s.substr(0, good));
  if (good == s.size()) return out;
  // A replaced byte grows from one to three, so this is a starting size and not a limit.
  out.reserve(s.size() + 16);
  for (std::size_t i = good; i < s.size();) {
    std::size_t n;
    decode(s, i, n);
    // ASCII also has length 1, hence the second test. A U+FFFD already in the text has length 3
    // and is copied as it is.
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      out += kReplacementText;
    else
      out.append(s.data() + i, n);
    i += n;
  }
  return out;
}

void sanitizeInPlace(std::string& s) {
  if (!isValid(s)) s = sanitize(s);
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

static bool isAsciiSpace(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

std::string_view trimRightSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    unsigned char b = s[end - 1];
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      --end;
      continue;
    }
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n;
    char32_t c = decode(s, start, n);
    // The decoded character must end exactly at `end`. For C2 A0 80 the step back reaches C2, but
    // decoding covers two of the three bytes, so the stray 80 stays and trimming stops.
    if (start + n != end || !isSpace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      ++i;
      continue;
    }
    std::size_t n;
    char32_t c = decode(s, i, n);
    // An invalid byte decodes to U+FFFD, which is not white space, so it ends the trimming.
    if (!isSpace(c)) break;
    i += n;
  }
  return trimRightSpace(s.substr(i));
}

std::string collapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    std::size_t n = 1;
    bool space;
    if (b < 0x80) {
      space = isAsciiSpace(b);
    } else {
      space = isSpace(decode(s, i, n));
    }
    if (space) {
      // The blank is only noted here and written before the next visible character. Leading runs
      // find `out` empty and trailing runs are never followed by one, so " a  b " gives "a b".
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.append(s.data() + i, n);
    }
    i += n;
  }
  return out;
}

bool isDirectionControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string collapsedPrefix(std::string_view s, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  bool pendingBlank = false;
  for (std::size_t i = 0; i < s.size() && chars < maxChars;) {
    unsigned char b = s[i];
    std::size_t n = 1;
    char32_t c = b < 0x80 ? char32_t(b) : decode(s, i, n);
    if (b < 0x80 ? isAsciiSpace(b) : isSpace(c)) {
      pendingBlank = !out.empty();
    } else if (b >= 0x80 && isDirectionControl(c)) {
      // Left out, and no blank of its own: the words on either side join as they are shown.
    } else {
      if (pendingBlank) {
        out.push_back(' ');
        pendingBlank = false;
        // The blank uses up a place itself; without this exit the character after it would go over
        // the limit.
        if (++chars == maxChars) break;
      }
      if (b >= 0x80 && n == 1) out += kReplacementText;
      else out.append(s.data() + i, n);
      ++chars;
    }
    i += n;
  }
  return out;
}

std::string_view prefixChars(std::string_view s, std::size_t n, bool& cut) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::size_t len = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) decode(s, i, len);
    i += len;
    ++count;
  }
  // False when the text has exactly n characters, since nothing is left over.
  cut = i < s.size();
  return s.substr(0, i);
}

}  // namespace velmora::utf8
