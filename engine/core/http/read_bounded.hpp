#pragma once
// Reading a peer's bytes up to a limit: past the limit nothing is kept and the answer is
// "message exceeds the local safety limit".
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.hpp"

namespace velmora::http {

// Reads into the buffer; gives the count read, 0 at the end, or the reader's error.
using Reader = std::function<Result<std::size_t>(std::span<char>)>;

struct BoundedRead {
  std::string bytes;
  std::optional<Error> error;  // limitExceeded (bytes then empty) or the reader's own error
};

// At most n bytes; exactly n is within the limit.
BoundedRead readBounded(const Reader& reader, std::size_t n);

}  // namespace velmora::http
