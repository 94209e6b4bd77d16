/*
 * Derives a file key from the database key and uses it to seal and open attachment bytes with
 * AES-GCM through OpenSSL. The length of the key selects the AES variant in both directions.
 * Sealing puts a random nonce in front of the ciphertext and the tag behind it, and opening splits
 * the buffer at the same offsets. The same key and name must be given to both, and failures come
 * back as error results.
 */
#include "core/keys/attachment_crypto.hpp"

#include <openssl/hmac.h>

#include <climits>
#include <memory>

#include <fmt/format.h>

#include "core/random/random.hpp"

namespace velmora {

namespace {

// Fixed for the life of every data directory: files sealed under one label never open under another.
constexpr std::string_view kAttachmentKeyLabel = "velmora attachment cache key v1.";
// Catches an edit that changes the label's length, though not one that swaps characters.
static_assert(kAttachmentKeyLabel.size() == 32);

// Shared by short input, oversized input and a failed tag check, so the caller sees the same error
// for all three.
constexpr const char* kAuthenticationFailed = "cipher: message authentication failed";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The context may be null when allocation fails, so both users test it before the first OpenSSL
// call. It is freed on every return path.
CipherContext newContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// The OpenSSL update calls take int lengths; a larger size would be changed by the cast.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

// HMAC-SHA256 keyed with the database key over the fixed label, so the same database key gives the
// same file key each time. The buffer starts at OpenSSL's largest digest size and is cut to the 32
// bytes written. The empty result for an empty key is then refused by attachmentCipher.
std::vector<uint8_t> attachmentKey(std::span<const uint8_t> databaseKey) {
  if (databaseKey.empty()) return {};
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha256(), databaseKey.data(), static_cast<int>(databaseKey.size()),
       reinterpret_cast<const unsigned char*>(kAttachmentKeyLabel.data()), kAttachmentKeyLabel.size(), out.data(),
       &length);
  out.resize(length);
  return out;
}

Result<const EVP_CIPHER*> attachmentCipher(std::span<const uint8_t> key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

Result<std::vector<uint8_t>> encryptAttachment(std::span<const uint8_t> key, std::string_view name,
                                               std::span<const uint8_t> plaintext) {
  auto cipher = attachmentCipher(key);
  if (!cipher) return fail(cipher.error());
  if (!fitsInt(plaintext.size()) || !fitsInt(name.size())) return fail("attachment too large to seal");
  // For 100 plaintext bytes this is 12 + 100 + 16 = 128: ciphertext starts at offset 12 and the
  // tag at 112.
  std::vector<uint8_t> out(kAttachmentNonceSize + plaintext.size() + kAttachmentTagSize);
  // Drawn anew for each call, because GCM loses its protection when a nonce repeats under one key.
  if (auto ok = randomBytes(std::span(out.data(), kAttachmentNonceSize)); !ok) return fail(ok.error());
  CipherContext ctx = newContext();
  int n = 0;
  uint8_t* body = out.data() + kAttachmentNonceSize;
  // The order matters: the name goes in first, with a null output marking it as additional data,
  // then the plaintext, and the tag can be fetched only after the final step.
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), *cipher, key.data(), out.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAttachmentTagSize, body + plaintext.size()) == 1;
  if (!ok) return fail("could not seal attachment");
  return out;
}

Result<std::vector<uint8_t>> decryptAttachment(std::span<const uint8_t> key, std::string_view name,
                                               std::span<const uint8_t> sealed) {
  auto cipher = attachmentCipher(key);
  if (!cipher) return fail(cipher.error());
  // Sealed empty plaintext is exactly 28 bytes; anything shorter would make the subtraction below
  // wrap around.
  if (sealed.size() < kAttachmentNonceSize + kAttachmentTagSize) return fail(kAuthenticationFailed);
  if (!fitsInt(sealed.size()) || !fitsInt(name.size())) return fail(kAuthenticationFailed);
  size_t bodySize = sealed.size() - kAttachmentNonceSize - kAttachmentTagSize;
  const uint8_t* body = sealed.data() + kAttachmentNonceSize;
  // Copied because the OpenSSL control call takes a non-const pointer, while the input is
  // read-only.
  std::vector<uint8_t> tag(body + bodySize, body + bodySize + kAttachmentTagSize);
  std::vector<uint8_t> out(bodySize);
  CipherContext ctx = newContext();
  int n = 0;
  // The final step compares the tag, so the tag must be set before it; until then the decrypted
  // bytes in out are unverified.
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), *cipher, key.data(), sealed.data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, static_cast<int>(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAttachmentTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) == 1;
  // Nothing of an unauthenticated plaintext may leave this function.
  if (!ok) return fail(kAuthenticationFailed);
  return out;
}

}  // namespace velmora
