#pragma once
// Decimal numbers from the wire. A number that does not fit its type is an error, never wrapped.
#include <cstdint>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora::imap {

// 0 .. 4294967295 (message numbers, UIDs, counts).
Result<uint32_t> parseNumber32(std::string_view digits);
// 0 .. 9223372036854775807 (mod-sequences and sizes).
Result<uint64_t> parseNumber63(std::string_view digits);

}  // namespace velmora::imap
