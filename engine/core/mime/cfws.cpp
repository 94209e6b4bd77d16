/*
 * Moves a caller's position past blanks and comments, tracking nested comments with a depth count
 * instead of recursion, so deep nesting uses no extra stack.
 */
#include "core/mime/cfws.hpp"

namespace velmora {
namespace {

// Expects `pos` on the opening "(", which makes the depth 1.
bool skipComment(std::string_view s, std::size_t& pos) {
  int depth = 0;
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '\\') {
      if (pos >= s.size()) return false;
      ++pos;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool skipCfws(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    char c = s[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '(') {
      if (!skipComment(s, pos)) return false;
    } else {
      break;
    }
  }
  return true;
}

}  // namespace velmora
