/*
 * Byte-level passes that run ahead of the real JSON parser. One finds the extent and nesting of
 * the first value by tracking only strings and brackets; the others rewrite invalid UTF-8 and
 * unpaired surrogate escapes. None of them checks JSON grammar, which is left to the parser.
 */
#include "core/json/scan.hpp"

namespace velmora::json::detail {

// Needs i < s.size(). E2 82 AC starts with 2 from the lead byte, becomes 0x82, then 0x20AC, which
// passes the three-byte minimum of 0x800. That minimum is what rejects overlong forms such as E0
// 80 80.
std::size_t utf8Length(std::string_view s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n;
  unsigned min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned d = b(i + k);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    std::size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets a valid sequence start right after the bad one; a cut-off E2 82
      // gives two replacements.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string replaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    long unit = escapedUnit(s, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escapedUnit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 11;
      } else {
        out += "\\ufffd";
        // Only the first escape is consumed, since the next may itself begin a valid pair.
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
    } else if (i + 1 < s.size()) {
      out += c;
      out += s[++i];  // the escaped character, so an escaped quote does not end the string
    } else {
      out += c;
    }
  }
  return out;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

FirstValue scanFirstValue(std::string_view s) {
  FirstValue v;
  std::size_t i = 0;
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  v.begin = i;
  if (i == s.size()) {
    v.end = i;
    return v;
  }
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        v.end = i + 1;
        return v;
      }
    }
    v.end = s.size();
    return v;
  }
  // A stray delimiter such as } leaves end equal to begin, an empty value that the parser then
  // refuses.
  if (c != '{' && c != '[') {
    // A literal or a number: it runs until a delimiter.
    while (i < s.size() && !isJsonSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"' && s[i] != ',' &&
           s[i] != ']' && s[i] != '}' && s[i] != ':')
      ++i;
    v.end = i;
    return v;
  }
  std::size_t depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char d = s[i];
    if (inString) {
      if (d == '\\')
        ++i;
      else if (d == '"')
        inString = false;
      continue;
    }
    if (d == '"') {
      inString = true;
    } else if (d == '{' || d == '[') {
      ++depth;
      if (depth > v.depth) v.depth = depth;
    } else if (d == '}' || d == ']') {
      // The first character here is an opener, so depth is at least 1 before this. Bracket kinds
      // are not matched: [} counts as closed. For {"a":[1]} x the result is end 9, depth 2.
      if (--depth == 0) {
        v.end = i + 1;
        return v;
      }
    }
  }
  v.end = s.size();
  return v;
}

}  // namespace velmora::json::detail
