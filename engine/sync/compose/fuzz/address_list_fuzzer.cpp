// The strict address-list reader takes whatever people type; it must never crash or loop,
// and every address it gives must come back out of the writer as one unbroken header line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/compose/address_list.hpp"
#include "sync/compose/header_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = velmora::compose::parseAddressList(text)) {
    for (const auto& a : *list) {
      std::string written = velmora::compose::mailbox(a);
      for (std::size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        // Encoded words fold with CRLF and a blank; a bare CR or LF would start a new field.
        if (c == '\n' && (i == 0 || written[i - 1] != '\r')) std::abort();
        if (c == '\r' && (i + 2 >= written.size() || written[i + 1] != '\n' || written[i + 2] != ' ')) std::abort();
        if (c == 0) std::abort();
      }
    }
  }
  (void)velmora::compose::parseMailbox(text);
  return 0;
}
