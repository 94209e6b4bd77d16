/*
 * Converts folder names between UTF-8 and their wire form, strictly in both directions. The
 * encoder reads one code point at a time, gathers those outside printable ASCII as UTF-16 units,
 * and writes the gathered run as a single shift when a printable character or the end arrives. The
 * decoder unpacks shifts and refuses spellings the encoder would not produce, so a decoded name
 * encodes back to the same bytes. An error ends the conversion and drops the partial output.
 */
#include "sync/imap/mutf7.hpp"

#include <cstdint>
#include <vector>

namespace velmora::imap {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of kAlphabet: 'a' gives 26 and '0' gives 52. The '/' and '=' of ordinary base64 give
// -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

Error invalidName(std::string_view why) { return Error{std::string("invalid folder name: ") + std::string(why)}; }

// Decodes one UTF-8 code point at s[i], advancing i; -1 on malformed input.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no case and gives 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  int32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms: 0xc0 0xaf yields 0x2f, below the two-byte minimum of 0x80.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  i += len;
  return cp;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Does nothing when no units are pending, so it can be called before any printable character.
// U+00E9 splits into the sextets 0, 14 and 36, written "&AOk-".
void flushShift(std::string& out, std::vector<uint16_t>& units) {
  if (units.empty()) return;
  out += '&';
  uint32_t bits = 0;
  int nbits = 0;
  for (uint16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out += kAlphabet[(bits >> nbits) & 0x3f];
    }
    bits &= (1u << nbits) - 1;
  }
  if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3f];
  out += '-';
  units.clear();
}

}  // namespace

Result<std::string> encodeMailboxName(std::string_view utf8) {
  std::string out;
  std::vector<uint16_t> units;
  size_t i = 0;
  while (i < utf8.size()) {
    int32_t cp = nextCodePoint(utf8, i);
    if (cp < 0) return fail(invalidName("not UTF-8"));
    if (cp == 0) return fail(invalidName("contains NUL"));
    if (cp >= 0x20 && cp <= 0x7e) {
      flushShift(out, units);
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // U+1F600 leaves v = 0xf600, which splits into 0xd83d and 0xde00.
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      units.push_back(static_cast<uint16_t>(0xd800 | (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xdc00 | (v & 0x3ff)));
    } else {
      // Control characters come here too, so a line break leaves as base64.
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  flushShift(out, units);
  return out;
}

Result<std::string> decodeMailboxName(std::string_view in) {
  std::string out;
  size_t i = 0;
  // Where the last base64 shift closed. A plain '-' or the end of "&-" does not set it, so a shift
  // may follow those directly.
  size_t lastShiftEnd = std::string_view::npos;
  while (i < in.size()) {
    char c = in[i];
    if (c < 0x20 || c > 0x7e) return fail(invalidName("byte outside printable ASCII"));
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t end = in.find('-', i + 1);
    if (end == std::string_view::npos) return fail(invalidName("unterminated shift sequence"));
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    // Two shifts in a row must be written as one, so that every name has one wire form.
    if (i > 0 && in[i - 1] == '-' && lastShiftEnd == i - 1) return fail(invalidName("adjacent shift sequences"));
    uint32_t bits = 0;
    int nbits = 0;
    uint32_t high = 0;  // pending high surrogate
    for (size_t k = i + 1; k < end; ++k) {
      int v = sextet(in[k]);
      if (v < 0) return fail(invalidName("bad character in shift sequence"));
      // At most 14 bits are pending before a sextet is added, so 22 bits are enough and the mask
      // drops those already used.
      bits = ((bits << 6) | static_cast<uint32_t>(v)) & 0x3fffff;
      nbits += 6;
      if (nbits < 16) continue;
      nbits -= 16;
      uint32_t unit = (bits >> nbits) & 0xffff;
      if (unit >= 0xd800 && unit <= 0xdbff) {
        if (high) return fail(invalidName("unpaired surrogate"));
        high = unit;
        continue;
      }
      uint32_t cp = unit;
      if (unit >= 0xdc00 && unit <= 0xdfff) {
        if (!high) return fail(invalidName("unpaired surrogate"));
        // 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
        cp = 0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00);
        high = 0;
      } else if (high) {
        return fail(invalidName("unpaired surrogate"));
      }
      if (cp == 0) return fail(invalidName("contains NUL"));
      if (cp >= 0x20 && cp <= 0x7e) return fail(invalidName("printable character in shift sequence"));
      appendUtf8(out, cp);
    }
    if (high) return fail(invalidName("unpaired surrogate"));
    // Six or more bits left over mean a surplus sextet. "&AOk-" carries 18 bits and leaves two,
    // both zero.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return fail(invalidName("bad padding in shift sequence"));
    lastShiftEnd = end;
    i = end + 1;
  }
  return out;
}

}  // namespace velmora::imap
