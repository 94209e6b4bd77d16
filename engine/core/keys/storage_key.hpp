#pragma once
// The 64-byte database key, kept as 128 lower-case hexadecimal characters in one keychain item.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/keys/keychain.hpp"

namespace velmora {

inline constexpr std::string_view kStorageKeyAccount = "iqkkdlp-jgf-u9";
inline constexpr size_t kStorageKeySize = 64;

// Reads the database key, creating it on a first start. A missing key next to an existing
// "velmora.db" is refused: a database is never opened or replaced without its own key.
Result<std::vector<uint8_t>> storageKey(const std::string& dataDir);
Result<std::vector<uint8_t>> storageKey(const std::string& dataDir, Keychain& keychain);

}  // namespace velmora
