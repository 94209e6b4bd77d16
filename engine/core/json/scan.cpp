#include "core/json/scan.hpp"

namespace velmora::json::detail {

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
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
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
