/*
 * Makes the verifier and its challenge for a sign-in. start() sends only the challenge to the
 * browser, and finish() hands the verifier over with the code.
 */
#include "sync/google/pkce.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "core/random/random.hpp"
#include "sync/net/sasl.hpp"

namespace velmora {

std::string base64Url(std::string_view bytes) {
  std::string text = net::base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> newCodeVerifier() {
  std::array<std::uint8_t, 32> bytes{};
  // 32 bytes encode to 44 base64 characters, the last a single "=", which leaves 43. A failed draw
  // must end here, or the verifier would be all zero bytes.
  if (auto drawn = randomBytes(bytes); !drawn) return fail(drawn.error());
  return base64Url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string codeChallenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace velmora
