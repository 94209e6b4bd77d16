#pragma once
// Text forms of binary values: lower-case hexadecimal for keys, standard base32 for tokens and ids.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

std::string hexEncode(std::span<const uint8_t> bytes);
// Accepts either case; nothing on an odd length or a non-hexadecimal character.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

// The standard base32 alphabet (A-Z, 2-7), without padding.
std::string base32Encode(std::span<const uint8_t> bytes);

}  // namespace velmora
