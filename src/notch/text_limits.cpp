/*
 * Counts, cuts and trims UTF-8 text by character while working on its bytes. Counting and cutting
 * only need to spot the byte that starts a character; trimming also decodes the characters at the
 * ends to test them for white space. The input must be well-formed UTF-8.
 */
#include "notch/text_limits.hpp"

#include <cstdint>

namespace velmora::desktop::notch {

namespace {

bool isLeadByte(unsigned char c) { return (c & 0xC0) != 0x80; }

bool isWhiteSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar value of the character starting at `at`, and its length in bytes.
std::uint32_t decodeAt(std::string_view s, size_t at, size_t& length) {
  auto c = static_cast<unsigned char>(s[at]);
  // The first byte gives the length: E3 80 80 is three bytes and yields 0x3000, a white space.
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (at + n > s.size()) n = s.size() - at;
  std::uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  length = n;
  return v;
}

}  // namespace

std::string truncateChars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isLeadByte(static_cast<unsigned char>(text[i]))) continue;
    // The cut comes only when one more character starts: for "aéb" and n = 2 that is at byte 3,
    // after both bytes of é.
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

size_t charCount(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if (isLeadByte(c)) ++count;
  return count;
}

std::string trimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!isWhiteSpace(decodeAt(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  // For a text of white space alone, begin has reached the end by now, so the loop is skipped and
  // the result is empty.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && !isLeadByte(static_cast<unsigned char>(text[start]))) --start;
    size_t len = 0;
    if (!isWhiteSpace(decodeAt(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace velmora::desktop::notch
