#pragma once
// Short, stable names for byte strings: the first bytes of their SHA-256 in lower-case hex.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The first `digestBytes` (at most 32) bytes of the SHA-256 of `bytes`, as 2 × digestBytes hex digits.
std::string sha256HexPrefix(std::string_view bytes, std::size_t digestBytes);

}  // namespace velmora
