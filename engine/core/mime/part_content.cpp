#include "core/mime/part_content.hpp"

#include <algorithm>

#include "core/mime/gmime_handles.hpp"

namespace velmora {
namespace {

bool needsDecoding(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
}

// readBounded over a GMime stream: the content is taken in chunks and given up as soon as
// it passes the limit, so a part never has to be held whole first. `sizeHint` (the encoded
// length, which decoding never exceeds) sizes the buffer once for the common case.
Result<std::string> readBoundedStream(GMimeStream* stream, std::size_t limit, std::size_t sizeHint) {
  std::string out;
  std::size_t used = 0;
  // Growing without zero-filling: every byte up to `used` is written by the stream.
  auto grow = [&](std::size_t size) { out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
  grow(std::min(sizeHint, limit) + 1);
  while (true) {
    if (used == out.size()) {
      if (used > limit) return fail(limitExceeded());
      grow(std::min(std::max(out.size() * 2, std::size_t(65536)), limit + 1));
    }
    ssize_t n = g_mime_stream_read(stream, out.data() + used, out.size() - used);
    if (n < 0) return fail("message part could not be read");
    if (n == 0) break;
    used += std::size_t(n);
    if (used > limit) return fail(limitExceeded());
  }
  out.resize(used);
  return out;
}

// Decodes straight from the raw content into the result, chunk by chunk, with the same
// bound as readBoundedStream: at most one chunk's output past the limit is ever held.
Result<std::string> readDecodedStream(GMimeStream* source, GMimeContentEncoding encoding, std::size_t limit,
                                      std::size_t sizeHint) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out;
  std::size_t used = 0;
  auto reserveFor = [&](std::size_t more) {
    if (used + more <= out.size()) return;
    std::size_t size = std::max(used + more, std::min(sizeHint, limit) + 1);
    out.resize_and_overwrite(std::max(size, out.size() * 2), [](char*, std::size_t n) { return n; });
  };
  char chunk[65536];
  while (true) {
    ssize_t n = g_mime_stream_read(source, chunk, sizeof chunk);
    if (n < 0) return fail("message part could not be read");
    if (n == 0) break;
    reserveFor(g_mime_encoding_outlen(&state, std::size_t(n)));
    used += g_mime_encoding_step(&state, chunk, std::size_t(n), out.data() + used);
    if (used > limit) return fail(limitExceeded());
  }
  reserveFor(g_mime_encoding_outlen(&state, 0) + 8);
  used += g_mime_encoding_flush(&state, chunk, 0, out.data() + used);
  if (used > limit) return fail(limitExceeded());
  out.resize(used);
  return out;
}

Result<std::string> readMimePart(GMimePart* part, std::size_t limit) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return std::string();
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (!source) return std::string();
  g_mime_stream_reset(source);
  gint64 length = g_mime_stream_length(source);
  std::size_t hint = length > 0 ? std::size_t(length) : 0;
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    // Uuencoded data starts after its "begin" line, which only the decoding filter looks
    // for; the single decode step would read that line as data.
    auto filtered = gmime::adopt(g_mime_stream_filter_new(source));
    auto decoder = gmime::adopt(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
    return readBoundedStream(filtered.get(), limit, hint);
  }
  if (!needsDecoding(encoding)) return readBoundedStream(source, limit, hint);
  return readDecodedStream(source, encoding, limit, hint);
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
