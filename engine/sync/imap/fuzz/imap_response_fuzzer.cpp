// Feeds arbitrary bytes to the response reader in uneven pieces with small limits, so that
// framing, literal accounting and every response parser run on hostile input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/imap/mutf7.hpp"
#include "sync/imap/response_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so that splits inside tokens are explored.
  size_t piece = 1 + data[0] % 17;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  velmora::imap::ResponseParser parser({.maxLineBytes = 4096, .maxLiteralBytes = 2048, .maxLiteralTotal = 4096});
  for (size_t off = 0; off < in.size(); off += piece) {
    parser.feed(in.substr(off, piece));
    while (true) {
      auto r = parser.next();
      if (!r) return 0;
      if (!*r) break;
      if (auto* list = std::get_if<velmora::imap::ListData>(&(*r)->data); list && list->nameDecoded) {
        // A decoded name must encode back to the wire name.
        auto back = velmora::imap::encodeMailboxName(list->name);
        if (!back || *back != list->wireName) __builtin_trap();
      }
    }
  }
  auto once = velmora::imap::parseResponse(in);
  (void)once;
  return 0;
}
