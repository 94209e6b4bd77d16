#include "core/store/fts_query.hpp"

#include <cstdint>
#include <vector>

namespace velmora {

namespace {

// Length of the white-space character at the start of `s`, or 0. Besides ASCII
// white space this knows the Unicode space characters, so that a no-break or
// ideographic space typed between words separates them too.
std::size_t spaceAt(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  // NUL separates words too: SQLite would end the query text at it.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0') return 1;
  if (c < 0xC2 || s.size() < 2) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (s.size() < 3) return 0;
  std::uint32_t cp = 0;
  if ((c & 0xF0) == 0xE0) cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  else return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

}  // namespace

std::string ftsQuery(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t n = spaceAt(text.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));

  std::string query;
  for (auto word : words) {
    if (!query.empty()) query += ' ';
    query += '"';
    for (char c : word) {
      if (c == '"') query += '"';
      query += c;
    }
    query += "\"*";
  }
  return query;
}

}  // namespace velmora
