#include "mcp/bridge_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace velmora {

std::string bridgeProof(std::string_view key, std::string_view nonce, int status, std::string_view answer) {
  std::string message = "velmora-bridge-proof-v1";
  message += '\0';
  message += nonce;
  message += '\0';
  message += std::to_string(status);
  message += '\0';
  message += answer;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &macLength);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < macLength; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora
