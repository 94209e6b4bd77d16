/*
 * Looks up header fields, either in a parsed GMime object or in a header section held as text, and
 * returns their values unfolded or decoded to UTF-8. Both decoders take the same path: they unfold
 * the raw value, check the character set of its encoded words, and let GMime decode only when
 * iconv knows them all. Otherwise the encoded words stay as written. Either way the result is
 * sanitized last, so callers get valid UTF-8.
 */
#include "core/mime/header_fields.hpp"

#include <re2/re2.h>
#include <strings.h>

#include "core/mime/charset.hpp"
#include "core/mime/gmime_handles.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An encoded word's character set ("=?charset*lang?q?...?="). Raw header bytes need
// not be UTF-8, so the pattern works on bytes.
const RE2& encodedWordCharset() {
  // The group holds the set without its language: "=?iso-8859-1*en?Q?caf=E9?=" gives "iso-8859-1".
  static const RE2 re("=\\?([^?*\\s]*)(?:\\*[^?\\s]*)?\\?[bBqQ]\\?[^?\\s]*\\?=",
                      RE2::Latin1);
  return re;
}

// One unknown set is enough to leave the whole value undecoded, even when its other words could be
// read.
bool namesUnknownCharset(std::string_view raw) {
  if (raw.find("=?") == std::string_view::npos) return false;
  re2::StringPiece input(raw.data(), raw.size());
  re2::StringPiece charset;
  while (RE2::FindAndConsume(&input, encodedWordCharset(), &charset)) {
    if (!isKnownCharset(std::string_view(charset.data(), charset.size()))) return true;
  }
  return false;
}

}  // namespace

// The first of several fields with the same name wins. The header returned still belongs to the
// object's list, so it must not be released or outlive it.
GMimeHeader* firstHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (!list) return nullptr;
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* headerName = g_mime_header_get_name(header);
    if (headerName && strcasecmp(headerName, name) == 0) return header;
  }
  return nullptr;
}

// Only the line breaks go; the blank that starts a continuation line stays and separates the
// words, so "a\r\n b" becomes "a b".
std::string unfoldHeaderValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out.push_back(c);
  std::size_t start = 0, end = out.size();
  while (start < end && isBlank(out[start])) ++start;
  while (end > start && isBlank(out[end - 1])) --end;
  return out.substr(start, end - start);
}

// A missing field gives nothing, while a field that is present but empty gives an empty string.
std::optional<std::string> rawHeaderValue(GMimeObject* object, const char* name) {
  GMimeHeader* header = firstHeader(object, name);
  if (!header) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(header);
  return unfoldHeaderValue(raw ? raw : "");
}

std::string decodedHeaderText(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  std::string unfolded = unfoldHeaderValue(raw ? raw : "");
  if (namesUnknownCharset(unfolded)) return utf8::sanitize(unfolded);
  const char* value = g_mime_header_get_value(header);
  // Decoding can bring line breaks out of an encoded word, so the decoded text is unfolded again.
  std::string text = value ? unfoldHeaderValue(value) : unfolded;
  utf8::sanitizeInPlace(text);
  return text;
}

std::string decodedHeaderText(std::string_view unfolded) {
  std::string raw(unfolded);
  if (namesUnknownCharset(raw)) return utf8::sanitize(raw);
  gmime::ensureStarted();
  char* value = g_mime_utils_header_decode_text(nullptr, raw.c_str());
  std::string text = value ? unfoldHeaderValue(value) : raw;
  g_free(value);
  utf8::sanitizeInPlace(text);
  return text;
}

// The colon must come right after the name, so "Subject : x" does not match "Subject".
// Continuation lines start with a blank and are never taken for a field.
std::optional<std::string> headerBlockField(std::string_view block, std::string_view name) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    if (line.empty() || line == "\r") break;  // end of the header section
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() && !isBlank(line[0]) &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string value(line.substr(colon + 1));
      // Continuation lines begin with a blank.
      std::size_t next = end + 1;
      while (next < block.size() && (block[next] == ' ' || block[next] == '\t')) {
        std::size_t lineEnd = block.find('\n', next);
        if (lineEnd == std::string_view::npos) lineEnd = block.size();
        value += block.substr(next, lineEnd - next);
        // This may step one past the end of the block when the last line has no line break; the
        // loop condition catches that before `block[next]` is read.
        next = lineEnd + 1;
      }
      return unfoldHeaderValue(value);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace velmora
