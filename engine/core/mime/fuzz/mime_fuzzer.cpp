// Hostile bytes as a raw message, then the text functions over what came out: nothing may
// crash, leak or produce invalid UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/mime/html_text.hpp"
#include "core/mime/parse_message.hpp"
#include "core/mime/quotes.hpp"
#include "core/mime/utf8.hpp"

using namespace velmora;

static void mustBeText(std::string_view s) {
  if (!utf8::isValid(s)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = parseMessage(raw, std::chrono::system_clock::from_time_t(0));
  if (parsed) {
    mustBeText(parsed->subject);
    mustBeText(parsed->body);
    mustBeText(parsed->html);
    mustBeText(parsed->sender.Name);
    if (parsed->messageId.empty() || parsed->threadKey.empty()) std::abort();
    if (parsed->attachments.size() != parsed->attachmentContents.size()) std::abort();
    mustBeText(snippet(parsed->body));
    splitQuoted(parsed->body);
  }
  // The text functions also take raw input directly.
  mustBeText(htmlToText(raw));
  mustBeText(snippet(raw));
  QuoteSplit split = splitQuoted(raw);
  if (split.text.size() + split.quoted.size() > raw.size() + 1) std::abort();
  return 0;
}
