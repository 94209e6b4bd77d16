#include "core/mime/parse_message.hpp"

#include <gmime/gmime.h>
#include <strings.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/mime/addresses.hpp"
#include "core/mime/charset.hpp"
#include "core/mime/gmime_handles.hpp"
#include "core/mime/header_fields.hpp"
#include "core/mime/html_text.hpp"
#include "core/mime/media_types.hpp"
#include "core/mime/message_ids.hpp"
#include "core/mime/part_content.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::system_clock;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string trimmedLower(GMimeObject* object, const char* name) {
  std::optional<std::string> value = rawHeaderValue(object, name);
  return value ? lowerAscii(utf8::trimSpace(*value)) : std::string();
}

bool isAutomated(GMimeObject* message) {
  std::optional<std::string> unsubscribe = rawHeaderValue(message, "List-Unsubscribe");
  if (unsubscribe && !utf8::trimSpace(*unsubscribe).empty()) return true;
  std::string precedence = trimmedLower(message, "Precedence");
  if (precedence == "bulk" || precedence == "list" || precedence == "junk") return true;
  std::string autoSubmitted = trimmedLower(message, "Auto-Submitted");
  return !autoSubmitted.empty() && autoSubmitted != "no";
}

std::vector<std::string> messageIds(GMimeObject* message, const char* name) {
  std::optional<std::string> value = rawHeaderValue(message, name);
  if (!value) return {};
  return parseMessageIdList(*value).value_or(std::vector<std::string>{});
}

// A stable id for a message that has none: the same bytes always give the same id.
std::string hashMessageId(std::string_view raw) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(raw.data()), gssize(raw.size()));
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "sha256:";
  for (int i = 0; i < 12; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  return id;
}

std::string messageIdOf(GMimeObject* message, std::string_view raw) {
  std::vector<std::string> ids = messageIds(message, "Message-ID");
  return ids.empty() ? hashMessageId(raw) : ids.front();
}

Clock::time_point messageDate(GMimeObject* message, Clock::time_point fallback) {
  std::optional<std::string> value = rawHeaderValue(message, "Date");
  if (!value || value->empty()) return fallback;
  GDateTime* parsed = g_mime_utils_header_decode_date(value->c_str());
  if (!parsed) return fallback;
  gint64 seconds = g_date_time_to_unix(parsed);
  gint micro = g_date_time_get_microsecond(parsed);
  g_date_time_unref(parsed);
  constexpr gint64 kYearOne = -62135596800;  // 0001-01-01T00:00:00Z, the "no date" value
  if (seconds == kYearOne && micro == 0) return fallback;
  return Clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micro));
}

// The facts about one leaf part that decide what becomes of it.
struct LeafPart {
  std::string mediaType;  // lower case "type/subtype"
  std::string charset;
  std::string contentName;  // Content-Type name parameter
  std::string fileName;     // Content-Disposition filename parameter
  std::string cid;
  bool attachmentDisposition = false;
};

std::string parameter(const char* value) { return value ? utf8::sanitize(value) : std::string(); }

std::string trimCid(std::string_view raw) {
  auto strip = [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t'; };
  while (!raw.empty() && strip(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && strip(raw.back())) raw.remove_suffix(1);
  return utf8::sanitize(raw);
}

LeafPart describe(GMimeObject* leaf) {
  LeafPart part;
  if (firstHeader(leaf, "Content-Type")) {
    GMimeContentType* type = g_mime_object_get_content_type(leaf);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    if (media && sub) part.mediaType = lowerAscii(std::string(media) + "/" + sub);
    if (type) {
      part.charset = parameter(g_mime_content_type_get_parameter(type, "charset"));
      part.contentName = parameter(g_mime_content_type_get_parameter(type, "name"));
    }
  } else {
    part.mediaType = "text/plain";  // no Content-Type: plain text without parameters
  }
  if (firstHeader(leaf, "Content-Disposition")) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(leaf);
    if (disposition) {
      const char* kind = g_mime_content_disposition_get_disposition(disposition);
      part.attachmentDisposition = kind && strcasecmp(kind, "attachment") == 0;
      part.fileName = parameter(g_mime_content_disposition_get_parameter(disposition, "filename"));
    }
  }
  if (std::optional<std::string> cid = rawHeaderValue(leaf, "Content-Id")) part.cid = trimCid(*cid);
  return part;
}

class MessageBuilder {
 public:
  explicit MessageBuilder(parsedMessage& out) : out_(out) {}

  // Gives an error that fails the parse; a part that is skipped is no error.
  Status add(GMimeObject* leaf) {
    if (++parts_ > kMaxMimeParts) return fail(limitExceeded());
    LeafPart part = describe(leaf);
    bool isText = part.mediaType == "text/plain" || part.mediaType == "text/html";
    if (!part.attachmentDisposition && isText && part.contentName.empty()) return addText(leaf, part);

    std::string name = part.attachmentDisposition && !part.fileName.empty() ? part.fileName : part.contentName;
    // An unnamed text part that its sender marked as an attachment is kept as one too:
    // skipping it would lose something the sender meant to be read.
    bool keep = !name.empty() || !part.cid.empty() || part.mediaType.rfind("text/", 0) != 0 ||
                part.attachmentDisposition;
    if (!keep) return {};  // an unnamed calendar or enriched-text part and the like
    auto bytes = readPartContent(leaf, std::min(kMaxAttachmentBytes, remaining()));
    if (!bytes) return fail(bytes.error());
    used_ += bytes->size();
    Attachment attachment;
    attachment.Name = !name.empty()         ? name
                      : !part.cid.empty()   ? part.cid
                                            : "attachment" + std::string(extension(part.mediaType));
    attachment.Type = part.mediaType.empty() ? "application/octet-stream" : part.mediaType;
    attachment.Size = std::int64_t(bytes->size());
    attachment.CID = part.cid;
    out_.attachments.push_back(std::move(attachment));
    out_.attachmentContents.push_back(std::move(*bytes));
    return {};
  }

  void finish() {
    out_.html = join(htmlParts_);
    for (Attachment& a : out_.attachments)
      a.Inline = !a.CID.empty() && out_.html.find("cid:" + a.CID) != std::string::npos;
    std::string body = !plainParts_.empty() ? join(plainParts_) : !htmlParts_.empty() ? htmlToText(out_.html) : "";
    body = replaceCrlf(body);
    out_.body = std::string(utf8::trimSpace(body));
  }

 private:
  std::size_t remaining() const { return kMaxDecodedBytes - used_; }

  Status addText(GMimeObject* leaf, const LeafPart& part) {
    bool passThrough = isUtf8Charset(part.charset) || !isKnownCharset(part.charset);
    // Text in UTF-8 is held as read, so its reading is what is bounded; other sets are
    // bounded by their UTF-8 output, which is what is kept.
    auto bytes = readPartContent(leaf, passThrough ? remaining() : kMaxRawMessageBytes);
    if (!bytes) return fail(bytes.error());
    std::string text;
    if (passThrough) {
      text = std::move(*bytes);
    } else {
      CharsetText converted = convertToUtf8(*bytes, part.charset, remaining());
      if (converted.overLimit) return fail(limitExceeded());
      text = std::move(converted.text);
    }
    used_ += text.size();
    utf8::sanitizeInPlace(text);
    (part.mediaType == "text/html" ? htmlParts_ : plainParts_).push_back(std::move(text));
    return {};
  }

  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out.push_back('\n');
      out += parts[i];
    }
    return out;
  }

  static std::string replaceCrlf(const std::string& text) {
    if (text.find("\r\n") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out.push_back(text[i]);
    }
    return out;
  }

  parsedMessage& out_;
  std::size_t parts_ = 0;
  std::size_t used_ = 0;
  std::vector<std::string> plainParts_;
  std::vector<std::string> htmlParts_;
};

// Leaf parts in order; multipart containers are entered without recursion, so deep
// nesting in hostile mail cannot exhaust the stack.
Status walkParts(GMimeObject* root, MessageBuilder& builder) {
  if (!root) return {};
  if (!GMIME_IS_MULTIPART(root)) {
    if (!GMIME_IS_PART(root) && !GMIME_IS_MESSAGE_PART(root)) return {};
    return builder.add(root);
  }
  std::vector<std::pair<GMimeMultipart*, int>> stack{{GMIME_MULTIPART(root), 0}};
  while (!stack.empty()) {
    auto& [multipart, next] = stack.back();
    if (next >= g_mime_multipart_get_count(multipart)) {
      stack.pop_back();
      continue;
    }
    GMimeObject* child = g_mime_multipart_get_part(multipart, next++);
    if (!child) return {};
    if (GMIME_IS_MULTIPART(child)) {
      stack.emplace_back(GMIME_MULTIPART(child), 0);
      continue;
    }
    // A part of a kind that cannot be read ends the walk with what was collected.
    if (!GMIME_IS_PART(child) && !GMIME_IS_MESSAGE_PART(child)) return {};
    if (auto status = builder.add(child); !status) return status;
  }
  return {};
}

void fillReferences(GMimeObject* message, parsedMessage& out) {
  std::vector<std::string> refs = messageIds(message, "References");
  std::vector<std::string> replyTo = messageIds(message, "In-Reply-To");
  out.threadKey = !refs.empty() ? refs.front() : !replyTo.empty() ? replyTo.front() : out.messageId;
  refs.insert(refs.end(), std::make_move_iterator(replyTo.begin()), std::make_move_iterator(replyTo.end()));
  std::unordered_set<std::string> seen{out.messageId};
  for (std::string& id : refs)
    if (seen.insert(id).second) out.references.push_back(std::move(id));
}

}  // namespace

Result<parsedMessage> parseMessage(std::string_view raw, Clock::time_point fallback) {
  if (raw.size() > kMaxRawMessageBytes) return fail(limitExceeded());
  gmime::ensureStarted();

  auto stream = gmime::adopt(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  auto parser = gmime::adopt(g_mime_parser_new_with_stream(stream.get()));
  auto message = gmime::adopt(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return fail("malformed message header");
  GMimeObject* root = GMIME_OBJECT(message.get());

  parsedMessage out;
  if (GMimeHeader* subject = firstHeader(root, "Subject")) out.subject = decodedHeaderText(subject);
  out.automated = isAutomated(root);
  out.messageId = messageIdOf(root, raw);
  fillReferences(root, out);
  std::vector<Address> from = addresses(root, "From");
  if (!from.empty()) out.sender = std::move(from.front());
  out.to = addresses(root, "To");
  out.cc = addresses(root, "Cc");
  out.date = messageDate(root, fallback);

  MessageBuilder builder(out);
  if (auto status = walkParts(g_mime_message_get_mime_part(message.get()), builder); !status)
    return fail(status.error());
  builder.finish();
  return out;
}

}  // namespace velmora
