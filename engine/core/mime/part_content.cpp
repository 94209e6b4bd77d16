#include "core/mime/part_content.hpp"

#include "core/mime/gmime_handles.hpp"

namespace velmora {
namespace {

bool needsDecoding(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
         encoding == GMIME_CONTENT_ENCODING_UUENCODE;
}

// readBounded over a GMime stream: the content is taken in chunks and given up as soon as
// it passes the limit, so a part never has to be held whole first.
Result<std::string> readBoundedStream(GMimeStream* stream, std::size_t limit) {
  std::string out;
  char chunk[65536];
  while (true) {
    ssize_t n = g_mime_stream_read(stream, chunk, sizeof chunk);
    if (n < 0) return fail("message part could not be read");
    if (n == 0) break;
    if (out.size() + std::size_t(n) > limit) return fail(limitExceeded());
    out.append(chunk, std::size_t(n));
  }
  return out;
}

Result<std::string> readMimePart(GMimePart* part, std::size_t limit) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return std::string();
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (!source) return std::string();
  g_mime_stream_reset(source);
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (!needsDecoding(encoding)) return readBoundedStream(source, limit);
  auto filtered = gmime::adopt(g_mime_stream_filter_new(source));
  auto decoder = gmime::adopt(g_mime_filter_basic_new(encoding, FALSE));
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
  return readBoundedStream(filtered.get(), limit);
}

Result<std::string> readMessagePart(GMimeMessagePart* part, std::size_t limit) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (!message) return std::string();
  auto sink = gmime::adopt(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink.get()) < 0)
    return fail("message part could not be read");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  if (bytes->len > limit) return fail(limitExceeded());
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

Result<std::string> readPartContent(GMimeObject* leaf, std::size_t limit) {
  if (GMIME_IS_PART(leaf)) return readMimePart(GMIME_PART(leaf), limit);
  if (GMIME_IS_MESSAGE_PART(leaf)) return readMessagePart(GMIME_MESSAGE_PART(leaf), limit);
  return fail("message part could not be read");
}

}  // namespace velmora
