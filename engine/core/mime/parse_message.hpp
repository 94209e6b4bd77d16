#pragma once
// A raw RFC 5322 message turned into the record that import and threading work from.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/mime/address_attachment_records.hpp"

namespace velmora {

// Safety limits: what one hostile message may make the engine hold.
inline constexpr std::size_t kMaxRawMessageBytes = 32u << 20;   // exactly 32 MiB is accepted
inline constexpr std::size_t kMaxMimeParts = 256;                // a 257th part fails the message
inline constexpr std::size_t kMaxDecodedBytes = 40u << 20;       // over all parts read
inline constexpr std::size_t kMaxAttachmentBytes = 25u << 20;    // one attachment, decoded

struct parsedMessage {
  // Never empty: the Message-ID without angle brackets, or "sha256:" and 24 hex digits of
  // the raw message's hash when there is no usable Message-ID.
  std::string messageId;
  // First of References, else first of In-Reply-To, else the message id.
  std::string threadKey;
  std::string subject;
  Address sender;  // empty when there is no parsable From
  std::vector<Address> to;
  std::vector<Address> cc;
  std::chrono::system_clock::time_point date;
  std::string body;  // plain text
  std::vector<Attachment> attachments;
  std::string html;  // the HTML parts joined by "\n"
  bool automated = false;
  std::vector<std::string> references;  // References then In-Reply-To, each once, not our own id
  std::vector<std::string> attachmentContents;  // one per attachment, same order
  // Tells this message from a different one under the same Message-ID (wholeMessageFingerprint);
  // empty when the message has no Message-ID and its id is taken from its bytes.
  std::string fingerprint;
};

// Parses raw message bytes. `fallback` is the date when the Date header is missing or
// does not parse (the caller's received time). Fails with limitExceeded() past a safety
// limit, or with the reader's error for a header section that cannot be read.
Result<parsedMessage> parseMessage(std::string_view raw, std::chrono::system_clock::time_point fallback);

}  // namespace velmora
