#pragma once
// Cryptographic randomness for keys, nonces, tokens and ids.
#include <cstdint>
#include <span>
#include <string>

#include "core/base/error.hpp"

namespace velmora {

Status randomBytes(std::span<uint8_t> out);

// `length` characters of the standard base32 alphabet, each carrying 5 random bits.
Result<std::string> randomBase32(size_t length);

}  // namespace velmora
