// Server-sent header sections and INTERNALDATE texts: read without crashing, whatever they hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/mailsync/fetched_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)velmora::mailsync::headerMessageId(in);
  (void)velmora::mailsync::parseInternalDate(in);
  return 0;
}
