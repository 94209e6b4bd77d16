#include "core/mime/parse_message.hpp"

#include <gmime/gmime.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/mime/addresses.hpp"
#include "core/mime/charset.hpp"
#include "core/mime/encoded_zeros.hpp"
#include "core/mime/cid_references.hpp"
#include "core/mime/gmime_guard.hpp"
#include "core/mime/gmime_handles.hpp"
#include "core/mime/header_fields.hpp"
#include "core/mime/html_text.hpp"
#include "core/mime/media_types.hpp"
#include "core/mime/message_date.hpp"
#include "core/mime/message_fingerprint.hpp"
#include "core/mime/short_digest.hpp"
#include "core/mime/message_ids.hpp"
#include "core/mime/part_content.hpp"
#include "core/mime/unseparated_content.hpp"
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
std::string hashMessageId(std::string_view raw) { return "sha256:" + sha256HexPrefix(raw, 12); }



Clock::time_point messageDate(GMimeObject* message, Clock::time_point fallback) {
  std::optional<std::string> value = rawHeaderValue(message, "Date");
  if (!value) return fallback;
  return parseMessageDate(*value).value_or(fallback);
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

// A Content-Type whose type has no subtype: bare "text" is text/plain (RFC 2045), any
// other such type (a slip like "application-x-gzip") is application/octet-stream, and in
// both the parameters are kept, so the part keeps its character set and its file name.
gmime::Ref<GMimeContentType> repairedContentType(GMimeObject* leaf) {
  std::optional<std::string> raw = rawHeaderValue(leaf, "Content-Type");
  if (!raw) return gmime::Ref<GMimeContentType>{};
  std::string_view value = *raw;
  std::size_t semicolon = value.find(';');
  std::string_view type = utf8::trimSpace(value.substr(0, semicolon));
  if (type.find('/') != std::string_view::npos) return gmime::Ref<GMimeContentType>{};
  std::string repaired = lowerAscii(type) == "text" ? "text/plain" : "application/octet-stream";
  if (semicolon != std::string_view::npos) repaired += value.substr(semicolon);
  return gmime::Ref<GMimeContentType>{g_mime_content_type_parse(nullptr, repaired.c_str())};
}

// A name parameter as the reader decodes it, unless the raw header encodes a zero byte in an
// extended value: then the name is read from the header with the zeros substituted, so that
// it is not cut short at the zero.
std::string nameParameter(GMimeObject* leaf, const char* header, const char* name, const char* decoded) {
  std::optional<std::string> raw = rawHeaderValue(leaf, header);
  std::optional<std::string> substituted = raw ? withEncodedZerosSubstituted(*raw) : std::nullopt;
  if (!substituted) return parameter(decoded);
  if (strcasecmp(header, "Content-Type") == 0) {
    gmime::Ref<GMimeContentType> type{g_mime_content_type_parse(nullptr, substituted->c_str())};
    return type ? parameter(g_mime_content_type_get_parameter(type.get(), name)) : parameter(decoded);
  }
  gmime::Ref<GMimeContentDisposition> disposition{g_mime_content_disposition_parse(nullptr, substituted->c_str())};
  return disposition ? parameter(g_mime_content_disposition_get_parameter(disposition.get(), name))
                     : parameter(decoded);
}

LeafPart describe(GMimeObject* leaf) {
  LeafPart part;
  if (firstHeader(leaf, "Content-Type")) {
    gmime::Ref<GMimeContentType> repaired = repairedContentType(leaf);
    GMimeContentType* type = repaired ? repaired.get() : g_mime_object_get_content_type(leaf);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    if (media && sub) part.mediaType = lowerAscii(std::string(media) + "/" + sub);
    if (type) {
      part.charset = parameter(g_mime_content_type_get_parameter(type, "charset"));
      part.contentName =
          nameParameter(leaf, "Content-Type", "name", g_mime_content_type_get_parameter(type, "name"));
    }
  } else {
    part.mediaType = "text/plain";  // no Content-Type: plain text without parameters
  }
  if (firstHeader(leaf, "Content-Disposition")) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(leaf);
    if (disposition) {
      const char* kind = g_mime_content_disposition_get_disposition(disposition);
      part.attachmentDisposition = kind && strcasecmp(kind, "attachment") == 0;
      part.fileName = nameParameter(leaf, "Content-Disposition", "filename",
                                    g_mime_content_disposition_get_parameter(disposition, "filename"));
    }
  }
  if (std::optional<std::string> cid = rawHeaderValue(leaf, "Content-Id")) part.cid = trimCid(*cid);
  return part;
}

class MessageBuilder {
 public:
  MessageBuilder(parsedMessage& out, std::string_view raw, GMimeObject* message)
      : out_(out), raw_(raw), message_(message) {}

  // Gives an error that fails the parse; a part that is skipped is no error. `boundary` is
  // that of the multipart holding the part (empty for a single-part message).
  Status add(GMimeObject* leaf, std::string_view boundary) {
    if (++parts_ > kMaxMimeParts) return fail(limitExceeded());
    if (GMIME_IS_PART(leaf))
      recoverUnseparatedContent(GMIME_PART(leaf), raw_, boundary, boundary.empty() ? message_ : nullptr);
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

  // A multipart whose boundary is missing or never appears has no parts: the reader keeps
  // everything under its header as the prologue, which is then the only text the sender gave.
  // Shown as plain text rather than an empty mail.
  Status addPartless(GMimeMultipart* multipart) {
    const char* prologue = g_mime_multipart_get_prologue(multipart);
    if (!prologue || !*prologue) return {};
    std::string text(prologue);
    if (text.size() > remaining()) return fail(limitExceeded());
    used_ += text.size();
    utf8::sanitizeInPlace(text);
    plainParts_.push_back(std::move(text));
    return {};
  }

  void finish() {
    out_.html = join(htmlParts_);
    std::vector<std::string> cids;
    for (const Attachment& a : out_.attachments) cids.push_back(a.CID);
    std::vector<bool> referenced = referencedCids(out_.html, cids);
    for (std::size_t i = 0; i < out_.attachments.size(); ++i) out_.attachments[i].Inline = referenced[i];
    std::string body = !plainParts_.empty() ? join(plainParts_) : !htmlParts_.empty() ? htmlToText(out_.html) : "";
    body = replaceCrlf(std::move(body));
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
    if (passThrough && !utf8::isValid(*bytes) && namesNoEightBitSet(part.charset)) {
      // Eight-bit text under no character set or an ASCII one: senders that leave the set out
      // write their legacy Western one (of which Windows-1252 covers ISO 8859-1) far more often
      // than broken UTF-8, and reading it as UTF-8 turns every accented letter into U+FFFD.
      CharsetText converted = convertToUtf8(*bytes, "windows-1252", remaining());
      if (converted.overLimit) return fail(limitExceeded());
      text = std::move(converted.text);
    } else if (passThrough) {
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

  static std::string replaceCrlf(std::string text) {
    std::size_t from = text.find("\r\n");
    if (from == std::string::npos) return text;
    // Compact in place: copy each run between CRLFs down over the dropped CRs.
    std::size_t write = from;
    while (from != std::string::npos) {
      std::size_t next = text.find("\r\n", from + 2);
      std::size_t end = next == std::string::npos ? text.size() : next;
      std::size_t length = end - (from + 1);  // from the LF up to the next CR
      std::memmove(text.data() + write, text.data() + from + 1, length);
      write += length;
      from = next;
    }
    text.resize(write);
    return text;
  }

  parsedMessage& out_;
  std::string_view raw_;
  GMimeObject* message_;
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
    return builder.add(root, {});
  }
  std::vector<std::pair<GMimeMultipart*, int>> stack{{GMIME_MULTIPART(root), 0}};
  while (!stack.empty()) {
    auto& [multipart, next] = stack.back();
    if (next == 0 && g_mime_multipart_get_count(multipart) == 0) {
      if (auto status = builder.addPartless(multipart); !status) return status;
    }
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
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (auto status = builder.add(child, boundary ? boundary : ""); !status) return status;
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
  // From the bytes as the server keeps them, before any field is closed below.
  std::string fingerprint = wholeMessageFingerprint(raw);
  // Hostile address fields are closed in a copy first; ordinary mail is read in place.
  std::optional<std::string> closed = gmimeguard::closedAddressFields(raw);
  if (closed) raw = *closed;

  // GMime reads the caller's bytes in place rather than copying up to 32 MiB: the stream
  // does not own the array, only reads through it, and every GMime object that refers to it
  // is released before this function returns.
  GByteArray view{const_cast<guint8*>(reinterpret_cast<const guint8*>(raw.data())), guint(raw.size())};
  auto stream = gmime::adopt(g_mime_stream_mem_new());
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), &view);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  auto parser = gmime::adopt(g_mime_parser_new_with_stream(stream.get()));
  auto message = gmime::adopt(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return fail("malformed message header");
  GMimeObject* root = GMIME_OBJECT(message.get());

  parsedMessage out;
  out.fingerprint = std::move(fingerprint);
  if (GMimeHeader* subject = firstHeader(root, "Subject")) out.subject = decodedHeaderText(subject);
  out.automated = isAutomated(root);
  if (std::vector<std::string> ids = messageIds(root, "Message-ID"); !ids.empty()) {
    out.messageId = ids.front();
  } else {
    // Known by its bytes, which tell it apart on their own: a copy with the same bytes is the
    // same message, Date or not.
    out.messageId = hashMessageId(raw);
    out.fingerprint.clear();
  }
  fillReferences(root, out);
  std::vector<Address> from = addresses(message.get(), GMIME_ADDRESS_TYPE_FROM, "From");
  if (!from.empty()) out.sender = std::move(from.front());
  out.to = addresses(message.get(), GMIME_ADDRESS_TYPE_TO, "To");
  out.cc = addresses(message.get(), GMIME_ADDRESS_TYPE_CC, "Cc");
  out.date = messageDate(root, fallback);

  MessageBuilder builder(out, raw, root);
  if (auto status = walkParts(g_mime_message_get_mime_part(message.get()), builder); !status)
    return fail(status.error());
  builder.finish();
  return out;
}

}  // namespace velmora
