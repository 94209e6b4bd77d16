// The safety limits, each at its value and one over. The big messages are built here
// rather than committed.
#include <gtest/gtest.h>

#include <string>

#include "core/mime/parse_message.hpp"

using namespace velmora;

namespace {

const auto kNow = std::chrono::system_clock::from_time_t(1700000000);

bool isLimitError(const Result<parsedMessage>& r) {
  return !r && r.error().is(kLimitExceeded) && r.error().text() == "message exceeds the local safety limit";
}

std::string header() { return "From: a@example.com\r\nSubject: big\r\nMessage-ID: <big@example.com>\r\n"; }

// A single text part whose raw message is exactly `total` bytes.
std::string rawOfSize(std::size_t total) {
  std::string raw = header() + "Content-Type: text/plain\r\n\r\n";
  raw.append(total - raw.size(), 'x');
  return raw;
}

TEST(Limits, RawMessageSize) {
  std::string raw = rawOfSize(kMaxRawMessageBytes);
  auto atLimit = parseMessage(raw, kNow);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_EQ(atLimit->body.size(), raw.size() - (raw.find("\r\n\r\n") + 4));
  EXPECT_TRUE(isLimitError(parseMessage(rawOfSize(kMaxRawMessageBytes + 1), kNow)));
}

std::string multipartWith(std::size_t parts) {
  std::string raw = header() + "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
  for (std::size_t i = 0; i < parts; ++i) {
    // Nested containers do not count; only leaf parts do.
    if (i == 1) raw += "--p\r\nContent-Type: multipart/alternative; boundary=\"q\"\r\n\r\n--q\r\n\r\nnested\r\n--q--\r\n";
    else raw += "--p\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
  }
  raw += "--p--\r\n";
  return raw;
}

TEST(Limits, PartCount) {
  auto atLimit = parseMessage(multipartWith(kMaxMimeParts), kNow);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_EQ(atLimit->attachments.size(), kMaxMimeParts - 1);
  EXPECT_EQ(atLimit->body, "nested");
  EXPECT_TRUE(isLimitError(parseMessage(multipartWith(kMaxMimeParts + 1), kNow)));
}

// A message with an ISO-8859-1 text part of `accents` letters é (two bytes each in
// UTF-8) plus `extra` ASCII letters, and a binary attachment of `attachment` bytes.
std::string budgetMessage(std::size_t accents, std::size_t extra, std::size_t attachment) {
  std::string raw = header() + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  if (accents + extra > 0) {
    raw += "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    raw.append(accents, '\xE9');
    raw.append(extra, 'a');
    raw += "\r\n";
  }
  if (attachment > 0) {
    raw += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=f.bin\r\n"
           "Content-Transfer-Encoding: binary\r\n\r\n";
    raw.append(attachment, 'z');
    raw += "\r\n";
  }
  raw += "--b--\r\n";
  return raw;
}

TEST(Limits, OneAttachment) {
  auto atLimit = parseMessage(budgetMessage(0, 0, kMaxAttachmentBytes), kNow);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  ASSERT_EQ(atLimit->attachments.size(), 1u);
  EXPECT_EQ(atLimit->attachments[0].Size, std::int64_t(kMaxAttachmentBytes));
  EXPECT_TRUE(isLimitError(parseMessage(budgetMessage(0, 0, kMaxAttachmentBytes + 1), kNow)));
}

TEST(Limits, DecodedTextBudget) {
  // 20 MiB of é in ISO-8859-1 is 40 MiB of UTF-8: exactly the budget.
  std::size_t accents = kMaxDecodedBytes / 2;
  auto atLimit = parseMessage(budgetMessage(accents, 0, 0), kNow);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_EQ(atLimit->body.size(), kMaxDecodedBytes);
  EXPECT_TRUE(isLimitError(parseMessage(budgetMessage(accents, 1, 0), kNow)));
}

TEST(Limits, AttachmentGetsOnlyWhatIsLeftOfTheBudget) {
  std::size_t accents = 18u << 20;  // 36 MiB of text
  std::size_t left = kMaxDecodedBytes - 2 * accents;
  auto atLimit = parseMessage(budgetMessage(accents, 0, left), kNow);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_EQ(atLimit->attachments.at(0).Size, std::int64_t(left));
  EXPECT_TRUE(isLimitError(parseMessage(budgetMessage(accents, 0, left + 1), kNow)));
}

}  // namespace
