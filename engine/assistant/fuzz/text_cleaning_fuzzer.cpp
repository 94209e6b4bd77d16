// Any stored body must clean to valid UTF-8 within the character cap, and style examples and
// search words must come out of it without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "assistant/mail_search.hpp"
#include "assistant/style_examples.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/mime/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string clean = velmora::assistant::sanitizeEmailBody(body, 400);
  if (!velmora::utf8::isValid(clean)) std::abort();
  std::size_t chars = 0, length = 0;
  for (std::size_t i = 0; i < clean.size(); i += length, ++chars) (void)velmora::utf8::decode(clean, i, length);
  if (chars > 400) std::abort();
  (void)velmora::assistant::sanitizeWritingStyleExample(body);
  (void)velmora::assistant::planAIMailSearch(body);
  return 0;
}
