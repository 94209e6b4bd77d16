/*
 * Gives a GMime part its content back when the parser left it empty although the raw message has a
 * line of text directly under the last header field. The header offsets recorded by GMime lead to
 * the last field in the raw bytes; from there the code steps over folded lines to the start of the
 * content and then searches for the boundary that ends it. Each check that fails leaves the part
 * as it was.
 */
#include "core/mime/unseparated_content.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/mime/gmime_handles.hpp"

namespace velmora {
namespace {

// A missing wrapper, a missing stream and a length of zero or below all count as no content; GMime
// reports an unknown length as -1.
bool partHasContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return false;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  return stream && g_mime_stream_length(stream) > 0;
}

// The line keeps its "\n", so adding its size to `pos` lands on the next line. The last line may
// lack one and then runs to the end.
std::string_view lineAt(std::string_view raw, std::size_t pos) {
  std::size_t end = raw.find('\n', pos);
  return raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
}

bool isBlank(std::string_view line) { return line == "\n" || line == "\r\n" || line.empty(); }

// "Name:" with a field name of printable characters (blanks before the colon are an
// obsolete form still seen).
bool isFieldLine(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

// Where the line after the part's last header field (and its folded continuation) starts.
gint64 lastFieldOffset(GMimeObject* object) {
  // -1 stands for no field with a known offset and loses against any real offset in the max below.
  gint64 last = -1;
  if (!object) return last;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  for (int i = 0, n = g_mime_header_list_get_count(headers); i < n; ++i)
    last = std::max(last, g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i)));
  return last;
}

std::optional<std::size_t> afterLastField(GMimeObject* object, GMimeObject* message, std::string_view raw) {
  // Whichever header ends later in the raw bytes is the one directly above the content.
  gint64 last = std::max(lastFieldOffset(object), lastFieldOffset(message));
  // The sign is tested before the cast, as -1 would turn into a huge unsigned value.
  if (last < 0 || std::size_t(last) >= raw.size()) return std::nullopt;
  std::size_t pos = std::size_t(last);
  if (!isFieldLine(lineAt(raw, pos))) return std::nullopt;  // offsets that do not match the bytes
  // With "Content-Type: text/plain;\r\n charset=x\r\nHello" this passes the field, the loop passes
  // the indented line, and `pos` stops at the "H".
  pos += lineAt(raw, pos).size();
  while (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t')) pos += lineAt(raw, pos).size();
  return pos;
}

// The content's end: the line break before the next delimiter line of the boundary.
std::size_t contentEnd(std::string_view raw, std::size_t from, std::string_view boundary) {
  if (boundary.empty()) return raw.size();
  std::string delimiter = "--" + std::string(boundary);
  for (std::size_t pos = from; pos < raw.size();) {
    std::string_view line = lineAt(raw, pos);
    if (line.starts_with(delimiter)) {
      std::size_t end = pos;
      // The line break before a delimiter belongs to the delimiter. For "Hello\r\n--b" from 0,
      // `end` goes 7, 6, 5. The test against `from` stops it from moving before the content.
      if (end > from && raw[end - 1] == '\n') --end;
      if (end > from && raw[end - 1] == '\r') --end;
      return end;
    }
    pos += line.size();
  }
  return raw.size();
}

}  // namespace

void recoverUnseparatedContent(GMimePart* part, std::string_view raw, std::string_view boundary,
                               GMimeObject* message) {
  if (partHasContent(part)) return;
  auto start = afterLastField(GMIME_OBJECT(part), message, raw);
  if (!start || *start >= raw.size()) return;
  std::string_view first = lineAt(raw, *start);
  // A blank line means the header was properly ended, and a delimiter here means the part really
  // is empty; neither needs recovery.
  if (isBlank(first) || (!boundary.empty() && first.starts_with("--" + std::string(boundary)))) return;
  std::size_t end = contentEnd(raw, *start, boundary);
  std::string_view bytes = raw.substr(*start, end - *start);
  auto stream = gmime::adopt(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // The bytes are still in their transfer encoding, so the wrapper is given the part's encoding to
  // decode them by.
  auto wrapper = gmime::adopt(g_mime_data_wrapper_new_with_stream(stream.get(), g_mime_part_get_content_encoding(part)));
  g_mime_part_set_content(part, wrapper.get());
}

}  // namespace velmora
