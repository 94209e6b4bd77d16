/*
 * Walks the parameters of a header value and replaces "%00" by "%1A" in those whose name ends in
 * "*", returning nothing when no replacement was made.
 */
#include "core/mime/encoded_zeros.hpp"

namespace velmora {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> withEncodedZerosSubstituted(std::string_view value) {
  if (value.find("%00") == std::string_view::npos) return std::nullopt;
  std::string out(value);
  bool changed = false;
  // Parameters follow the value's first ";"; quoted text may hold ";" and "=" of its own.
  std::size_t i = out.find(';');
  while (i != std::string::npos && i < out.size()) {
    std::size_t eq = out.find_first_of("=;", i + 1);
    // A ";" before any "=" ends a piece without a value, so the walk restarts from that ";".
    if (eq == std::string::npos || out[eq] == ';') {
      i = eq;
      continue;
    }
    std::size_t nameEnd = eq;
    while (nameEnd > i + 1 && blank(out[nameEnd - 1])) --nameEnd;
    bool extended = nameEnd > i + 1 && out[nameEnd - 1] == '*';
    // The value runs to the next ";" outside quotes.
    std::size_t j = eq + 1;
    bool quoted = false;
    for (; j < out.size(); ++j) {
      char c = out[j];
      if (quoted && c == '\\') {
        ++j;
        continue;
      }
      if (c == '"') quoted = !quoted;
      else if (c == ';' && !quoted) break;
      else if (extended && c == '%' && out.compare(j, 3, "%00") == 0) {
        out.replace(j, 3, "%1A");
        changed = true;
        // Both sequences have three characters, so positions stay valid and the loop's own step
        // lands just after "%1A".
        j += 2;
      }
    }
    // A "\" at the very end inside quotes carries `j` past the size, hence the "<".
    i = j < out.size() ? j : std::string::npos;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace velmora
