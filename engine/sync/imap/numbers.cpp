/*
 * Reads unsigned decimal digits, with no sign or blanks, through one loop bounded by the caller's
 * maximum.
 */
#include "sync/imap/numbers.hpp"

namespace velmora::imap {
namespace {

Result<uint64_t> parseBounded(std::string_view digits, uint64_t max) {
  if (digits.empty()) return fail("expected a number");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("expected a number");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. With max 4294967295 and v 429496729, digit 5
    // passes and 6 fails.
    if (v > (max - d) / 10) return fail("number too large");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Result<uint32_t> parseNumber32(std::string_view digits) {
  auto v = parseBounded(digits, 0xffffffffull);
  if (!v) return fail(v.error());
  return static_cast<uint32_t>(*v);
}

Result<uint64_t> parseNumber63(std::string_view digits) { return parseBounded(digits, 0x7fffffffffffffffull); }

}  // namespace velmora::imap
