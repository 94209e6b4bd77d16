// Server replies are outside input: parsing must never crash, and a parsed reply must survive
// the trip through an error value unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/smtp/reply.hpp"

using namespace velmora::smtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  smtpReply reply;
  bool first = true;
  while (!in.empty()) {
    auto lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    auto more = addReplyLine(reply, line, first);
    first = false;
    if (!more || !*more) break;
  }
  if (!reply.lines.empty()) {
    auto back = smtpReplyOf(replyError(reply));
    if (!back || back->code != reply.code) std::abort();
  }
  return 0;
}
