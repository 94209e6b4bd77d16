/*
 * Keys one OpenSSL context per direction, then runs each unit through the matching one under a
 * fresh tweak. Until setKey succeeds, both contexts are null and apply returns false.
 */
#include "core/store/xts_cipher.hpp"

#include <cstring>

namespace velmora::xts {

bool Cipher::setKey(const unsigned char key[64]) {
  clear();
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, EVP_aes_256_xts(), nullptr, key, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_aes_256_xts(), nullptr, key, nullptr) != 1) {
    // Drops a half-built pair, since ready() tests only enc_.
    clear();
    return false;
  }
  return true;
}

void Cipher::clear() {
  // Freeing a context also wipes its key schedule.
  if (enc_) EVP_CIPHER_CTX_free(enc_);
  if (dec_) EVP_CIPHER_CTX_free(dec_);
  enc_ = dec_ = nullptr;
}

bool Cipher::apply(EVP_CIPHER_CTX* ctx, UnitKind kind, std::uint64_t index, const unsigned char* in,
                   unsigned char* out, int len) {
  if (!ctx || len < 16) return false;
  unsigned char tweak[16] = {};
  // Low byte first: index 258 gives 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) tweak[i] = static_cast<unsigned char>(index >> (8 * i));
  tweak[8] = static_cast<unsigned char>(kind);
  // Setting only the tweak keeps the key schedule: no re-keying per unit.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, tweak, -1) != 1) return false;
  int outl = 0;
  // XTS output is as long as its input, even for a 24-byte frame header.
  return EVP_CipherUpdate(ctx, out, &outl, in, len) == 1 && outl == len;
}

}  // namespace velmora::xts
