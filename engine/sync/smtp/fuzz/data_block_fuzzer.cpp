// Whatever the message, the DATA block must end once, at its end: no line of it may be a lone ".",
// and every line end must be CRLF.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/smtp/data_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string block = velmora::smtp::dataBlock(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!block.ends_with("\r\n.\r\n") && block != ".\r\n") std::abort();
  std::string_view body(block.data(), block.size() - 3);
  for (std::size_t at = 0; at < body.size();) {
    auto crlf = body.find("\r\n", at);
    if (crlf == std::string_view::npos) std::abort();
    std::string_view line = body.substr(at, crlf - at);
    if (line == "." || line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    at = crlf + 2;
  }
  return 0;
}
