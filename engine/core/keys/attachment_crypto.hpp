#pragma once
// Sealing of cached attachment files: AES-GCM laid out as nonce | ciphertext | tag, with the file's
// name as additional data so that a file moved to another name no longer opens.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace velmora {

inline constexpr size_t kAttachmentNonceSize = 12;
inline constexpr size_t kAttachmentTagSize = 16;

// The 32-byte file key derived from the database key; empty for an empty database key.
std::vector<uint8_t> attachmentKey(std::span<const uint8_t> databaseKey);

// The AES-GCM variant for a key of 16, 24 or 32 bytes; any other length is an error.
Result<const EVP_CIPHER*> attachmentCipher(std::span<const uint8_t> key);

Result<std::vector<uint8_t>> encryptAttachment(std::span<const uint8_t> key, std::string_view name,
                                               std::span<const uint8_t> plaintext);
Result<std::vector<uint8_t>> decryptAttachment(std::span<const uint8_t> key, std::string_view name,
                                               std::span<const uint8_t> sealed);

}  // namespace velmora
