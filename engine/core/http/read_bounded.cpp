#include "core/http/read_bounded.hpp"

namespace velmora::http {

BoundedRead readBounded(const Reader& reader, std::size_t n) {
  BoundedRead out;
  char chunk[16384];
  // One byte past the limit is enough to know the limit was passed.
  std::size_t want = n + 1;
  while (out.bytes.size() < want) {
    std::size_t room = std::min(sizeof chunk, want - out.bytes.size());
    auto got = reader(std::span<char>(chunk, room));
    if (!got) {
      out.error = got.error();
      break;
    }
    if (*got == 0) break;
    out.bytes.append(chunk, std::min(*got, room));
  }
  if (out.bytes.size() > n) {
    out.bytes.clear();
    out.error = limitExceeded();
  }
  return out;
}

}  // namespace velmora::http
