#pragma once
// XTS-AES-256 over fixed units of a file (a database page, a log frame or its header). The tweak
// is the unit's index and its kind, so equal plaintext in two places never gives equal ciphertext.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace velmora::xts {

// A log page is enciphered as the database page it holds (dbPage with its page number), so a
// checkpoint can move it into the database without decrypting and re-encrypting it.
enum class UnitKind : std::uint8_t { dbPage = 1, walFrameHeader = 2, journalPage = 4 };

// Two cipher contexts keyed once and reused for every unit; no allocation per unit.
// Not thread-safe: one per open file, and SQLite uses a file from one thread at a time.
class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() { clear(); }

  // The 64-byte key (two AES-256 keys). False when OpenSSL refuses it.
  bool setKey(const unsigned char key[64]);
  bool ready() const { return enc_ != nullptr; }
  void clear();

  // In place is allowed (in == out). len must be at least 16.
  bool encrypt(UnitKind kind, std::uint64_t index, const unsigned char* in, unsigned char* out, int len) {
    return apply(enc_, kind, index, in, out, len);
  }
  bool decrypt(UnitKind kind, std::uint64_t index, const unsigned char* in, unsigned char* out, int len) {
    return apply(dec_, kind, index, in, out, len);
  }

 private:
  static bool apply(EVP_CIPHER_CTX* ctx, UnitKind kind, std::uint64_t index, const unsigned char* in,
                    unsigned char* out, int len);
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace velmora::xts
