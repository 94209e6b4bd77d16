// Subjects, display names and file names come from people and from received mail. Whatever
// their bytes, what the writer makes of them must stay inside its own field: 7-bit, no NUL,
// and line breaks only as CRLF followed by a blank (a fold).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/compose/header_text.hpp"
#include "sync/compose/mime_writer.hpp"

namespace {

void checkField(const std::string& value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = value[i];
    if (c == 0 || c >= 0x80) std::abort();
    if (c == '\n' && (i == 0 || value[i - 1] != '\r')) std::abort();
    if (c == '\r' && (i + 2 >= value.size() || value[i + 1] != '\n' || (value[i + 2] != ' ' && value[i + 2] != '\t')))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkField(velmora::compose::unstructured(text, 9));
  checkField(velmora::compose::phrase(text));
  checkField(velmora::compose::mailbox({std::string(text), "a@example.com"}));
  checkField(velmora::compose::attachmentDisposition(text));
  checkField(velmora::compose::safeMediaType(text));
  return 0;
}
