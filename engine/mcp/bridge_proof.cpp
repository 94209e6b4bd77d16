#include "mcp/bridge_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace velmora {

namespace {

std::string hex(const unsigned char* bytes, unsigned int length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string bridgeProof(std::string_view key, std::string_view nonce, std::string_view request, int status,
                        std::string_view answer) {
  // The request enters by its digest, so every part before the answer has a fixed form and no
  // two different exchanges can give the same message.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(request.data(), request.size(), digest, &digestLength, EVP_sha256(), nullptr);
  std::string message = "velmora-bridge-proof-v2";
  message += '\0';
  message += nonce;
  message += '\0';
  message += hex(digest, digestLength);
  message += '\0';
  message += std::to_string(status);
  message += '\0';
  message += answer;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &macLength);
  return hex(mac, macLength);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora
