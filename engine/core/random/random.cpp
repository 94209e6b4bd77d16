/*
 * Fills buffers from OpenSSL's random generator and builds Base32 text of an exact length from
 * them, passing failures on as errors.
 */
#include "core/random/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "core/encoding/encoding.hpp"

namespace velmora {

Status randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(std::string("random source failed: ") + text);
  }
  return {};
}

Result<std::string> randomBase32(size_t length) {
  // Base32 holds five bits per character: 10 characters need 57 / 8 = 7 bytes, and the resize cuts
  // the surplus.
  std::vector<uint8_t> bytes((length * 5 + 7) / 8);
  if (auto ok = randomBytes(bytes); !ok) return fail(ok.error());
  std::string text = base32Encode(bytes);
  text.resize(length);
  return text;
}

}  // namespace velmora
