// Every committed .eml fixture with the fields it must parse into, as one table.
#include <gtest/gtest.h>

#include <optional>

#include "core/mime/parse_message.hpp"
#include "core/mime/quotes.hpp"
#include "fixture_support.hpp"

using namespace velmora;
using std::chrono::system_clock;

namespace {

// One attachment as a row expects it. The defaults let a row stop early: {"data.bin",
// "application/octet-stream", 512, ""} leaves `isInline` false, and that false is still compared.
struct ExpectedAttachment {
  // Compared byte for byte as UTF-8, so an accented name is written with its escaped bytes.
  std::string name{};
  std::string type{};
  // Length of the decoded content in bytes. A negative value, as in the forwarded message's row,
  // means that no fixed number is expected; the size must then still agree with the content.
  std::int64_t size{};
  // Written without angle brackets. Empty is an expectation too: the attachment must report no
  // Content-ID.
  std::string cid{};
  // Having a Content-ID is not enough: in the nested row both images have one, but only the logo,
  // whose id the HTML refers to, is expected inline.
  bool isInline = false;
};

// A row names only the fields that differ from these defaults, but a field left out is still
// compared: a row without `cc` asserts that there are no cc addresses. The exceptions are
// `htmlContains`, which is skipped when empty, and `unixDate`. Designated initializers must follow
// declaration order, so moving a field here means moving it in the rows as well.
struct FixtureCase {
  // Path relative to MIME_FIXTURE_DIR, also printed as the trace label when a check in this row
  // fails.
  const char* file{};
  std::string error{};  // not empty: the parse fails with this text
  // Without angle brackets. Rows whose fixture has no usable id expect "sha256:" and 24 hex
  // digits, so editing a byte of such a fixture means updating this value.
  std::string messageId{};
  std::string threadKey{};
  std::string subject{};
  Address sender{};
  // Vectors compare element by element, so the order of the recipients counts as well as their
  // values.
  std::vector<Address> to{};
  std::vector<Address> cc{};
  // An optional instead of a 0 marker keeps the epoch itself expressible. The zero-date and
  // far-future rows leave it empty, so the parser must replace those dates with the fallback.
  std::optional<std::int64_t> unixDate{};  // none: the fallback time
  // The whole text with any quoted history still in it, compared exactly: line ends are single
  // line feeds, even for the CRLF fixture, and blank lines count.
  std::string body{};
  // A piece that must occur somewhere in the HTML. When it is empty the HTML is not looked at, so
  // such a row says nothing about whether there is any.
  std::string htmlContains{};
  // Matched by position, so the entries must stand in the order in which the parser reports them.
  std::vector<ExpectedAttachment> attachments{};
  bool automated = false;
  std::vector<std::string> references{};
  // Not a field of the parsed message: the test computes it from the body. The replies show the
  // difference, since their body holds the quoted history and their snippet only the new text.
  std::string snippet{};
};

// A fixed instant, so that rows without a date do not depend on the clock. The invoice row expects
// 1797498000, which is later than this, so lying after the fallback must not by itself get a date
// replaced.
const system_clock::time_point kFallback = system_clock::from_time_t(1700000000);

// The table is built on the first call and lives until the program ends, so references into it
// stay valid while the tests run.
const std::vector<FixtureCase>& cases() {
  // Some strings in the rows are cut in two, as in "\x9F" "e": a hex escape takes every hex digit
  // that follows, so a joined "\x9Fe" would be read as one escape too large for a char.
  static const std::vector<FixtureCase> table = {
      {.file = "encoded_words.eml",
       .messageId = "encoded-1@example.com",
       .threadKey = "encoded-1@example.com",
       .subject = "Caf\xC3\xA9 men\xC3\xBC for Friday",
       .sender = {"J\xC3\xB6rg M\xC3\xBCller", "Joerg.Mueller@Example.COM"},
       .to = {{"alice@example.org", "alice@example.org"},
              {"Bob B.", "bob@example.org"},
              {"carol@example.org", "carol@example.org"}},
       .cc = {{"Andr\xC3\xA9", "andre@example.fr"}, {"not-an-address", "not-an-address"}},
       .unixDate = 1667293200,
       .body = "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e,\nJ\xC3\xB6rg",
       .snippet = "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e, J\xC3\xB6rg"},
      {.file = "rfc2231_names.eml",
       .messageId = "rfc2231@example.com",
       .threadKey = "rfc2231@example.com",
       .subject = "Files",
       .sender = {"sender@example.com", "sender@example.com"},
       .to = {{"rcpt@example.com", "rcpt@example.com"}},
       .body = "See attached.",
       .attachments = {{"na\xC3\xAFve plan.pdf", "application/pdf", 9, ""},
                       {"\xC3\xA9t\xC3\xA9.bin", "application/octet-stream", 4, ""},
                       {"notes\xC3\xA9.txt", "text/plain", 41, ""},
                       // An encoded zero byte stands as U+001A, so the name is not cut short there.
                       {"nul\x1Al.exe", "application/octet-stream", 4, ""},
                       {"two\x1A\x1Azeros.bin%00 quoted", "application/octet-stream", 5, ""}},
       .snippet = "See attached."},
      {.file = "unknown_charset.eml",
       .messageId = "unknown-charset@example.com",
       .threadKey = "unknown-charset@example.com",
       .subject = "=?x-martian?Q?caf=E9?= ok",
       .sender = {"Someone", "someone@example.com"},
       .body = "caf\xEF\xBF\xBD\nGr\xC3\xBC\xC3\x9F" "e\nkept as it came",
       .snippet = "caf\xEF\xBF\xBD Gr\xC3\xBC\xC3\x9F" "e kept as it came"},
      {.file = "nested_multipart.eml",
       .messageId = "nested@example.com",
       .threadKey = "nested@example.com",
       .subject = "Nested",
       .sender = {"Dana", "dana@example.com"},
       .to = {{"erin@example.com", "erin@example.com"}},
       .body = "Plain version.",
       .htmlContains = "<p>HTML version <img src=\"cid:logo@example.com\"></p>",
       .attachments = {{"logo@example.com", "image/png", 8, "logo@example.com", true},
                       {"unused@example.com", "image/gif", 6, "unused@example.com", false},
                       {"attachment.pdf", "application/pdf", 5, ""},
                       {"attachment.txt", "text/plain", 19, ""}},
       .snippet = "Plain version."},
      {.file = "forwarded_rfc822.eml",
       .messageId = "forward@example.com",
       .threadKey = "forward@example.com",
       .subject = "Fwd: Original",
       .sender = {"fwd@example.com", "fwd@example.com"},
       .to = {{"you@example.com", "you@example.com"}},
       .body = "Forwarding this.",
       .attachments = {{"attachment.eml", "message/rfc822", -1, ""}},
       .snippet = "Forwarding this."},
      {.file = "no_message_id.eml",
       .messageId = "sha256:f05fdd7b0b6a6955cfb21326",
       .threadKey = "sha256:f05fdd7b0b6a6955cfb21326",
       .subject = "No id",
       .sender = {"nobody@example.com", "nobody@example.com"},
       .unixDate = 1667377800,
       .body = "Hello.",
       .snippet = "Hello."},
      {.file = "malformed_message_id.eml",
       .messageId = "sha256:5d7fd4df3f8f9a7f236499c1",
       .threadKey = "parent@example.com",
       .subject = "Bad id",
       .sender = {"nobody@example.com", "nobody@example.com"},
       .body = "Hello.",
       .references = {"parent@example.com"},
       .snippet = "Hello."},
      {.file = "html_only.eml",
       .messageId = "html-only@example.com",
       .threadKey = "html-only@example.com",
       .subject = "HTML only",
       .sender = {"news@example.com", "news@example.com"},
       .body = "First paragraph.\nSecond & last.\n\nBye",
       .htmlContains = "<p>First&nbsp;paragraph.</p>",
       .automated = true,
       .snippet = "First paragraph. Second & last. Bye"},
      // Text only from what the page shows (no attribute's value, no comment, no title), the
      // table's cells apart and its rows on lines of their own.
      {.file = "html_invoice.eml",
       .messageId = "html-invoice@example.com",
       .threadKey = "html-invoice@example.com",
       .subject = "Your invoice",
       .sender = {"Billing", "billing@example.com"},
       .to = {{"ann@example.org", "ann@example.org"}},
       .unixDate = 1797498000,
       .body = "Thank you for your order.\n\nInvoice 4711\n\nTotal \xE2\x82\xAC 12.50",
       .htmlContains = "<td>Invoice</td><td>4711</td>",
       .snippet = "Thank you for your order. Invoice 4711 Total \xE2\x82\xAC 12.50"},
      {.file = "quotes_plain.eml",
       .messageId = "reply@example.com",
       .threadKey = "a@example.com",
       .subject = "Re: Lunch",
       .sender = {"Ann", "ann@example.com"},
       .body = "Sure, see you at noon.\n\nOn Mon, 31 Oct 2022 at 09:00, Bob <bob@example.com> wrote:\n> Lunch tomorrow?",
       .automated = true,
       .references = {"a@example.com", "b@example.com", "c@example.com"},
       .snippet = "Sure, see you at noon."},
      {.file = "quotes_html.eml",
       .messageId = "html-reply@example.com",
       .threadKey = "plans@example.com",
       .subject = "Re: Plans",
       .sender = {"Bob", "bob@example.com"},
       .body = "Works for me.\n\nOn Tue, Nov 1, 2022 Ann wrote:\n> Friday?",
       .htmlContains = "<blockquote>&gt; Friday?</blockquote>",
       .references = {"plans@example.com"},
       .snippet = "Works for me."},
      {.file = "auto_replied.eml",
       .messageId = "ooo@example.com",
       .threadKey = "ooo@example.com",
       .subject = "Out of office",
       .sender = {"Robot", "robot@example.com"},
       .body = "Away until Monday.",
       .automated = true,
       .snippet = "Away until Monday."},
      {.file = "single_image.eml",
       .messageId = "image@example.com",
       .threadKey = "image@example.com",
       .subject = "Snapshot",
       .sender = {"cam@example.com", "cam@example.com"},
       .attachments = {{"attachment.png", "image/png", 8, ""}}},
      {.file = "unterminated_multipart.eml",
       .messageId = "cut@example.com",
       .threadKey = "cut@example.com",
       .subject = "Cut short",
       .sender = {"a@example.com", "a@example.com"},
       .body = "First part.",
       .attachments = {{"attachment.zip", "application/zip", 4, ""}},
       .snippet = "First part."},
      // A multipart without a usable boundary has no parts: its text is all it has.
      {.file = "multipart_without_boundary.eml",
       .messageId = "no-boundary@example.com",
       .threadKey = "no-boundary@example.com",
       .subject = "No boundary",
       .sender = {"Kit", "kit@example.com"},
       .to = {{"lee@example.com", "lee@example.com"}},
       .body = "The whole text\nof a mail whose parts were never marked.",
       .snippet = "The whole text of a mail whose parts were never marked."},
      {.file = "multipart_boundary_missing.eml",
       .messageId = "lost-boundary@example.com",
       .threadKey = "lost-boundary@example.com",
       .subject = "Lost boundary",
       .sender = {"Kit", "kit@example.com"},
       .to = {{"lee@example.com", "lee@example.com"}},
       .body = "Hello,\n\nthe delimiter this header names appears nowhere below.",
       .snippet = "Hello, the delimiter this header names appears nowhere below."},
      // Eight-bit text that names no character set is the sender's legacy Western encoding far
      // more often than broken UTF-8; text that says it is UTF-8 keeps what is valid.
      {.file = "eight_bit_without_charset.eml",
       .messageId = "undeclared@example.com",
       .threadKey = "undeclared@example.com",
       .subject = "Undeclared",
       .sender = {"Kit", "kit@example.com"},
       .body = "Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D",
       .snippet = "Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {.file = "stray_byte_in_utf8.eml",
       .messageId = "declared-utf8@example.com",
       .threadKey = "declared-utf8@example.com",
       .subject = "Declared",
       .sender = {"Kit", "kit@example.com"},
       .body = "ok \xC3\xA9 then a stray \xEF\xBF\xBD byte",
       .snippet = "ok \xC3\xA9 then a stray \xEF\xBF\xBD byte"},
      {.file = "crlf_base64.eml",
       .messageId = "crlf@example.com",
       .threadKey = "crlf@example.com",
       .subject = "Line ends",
       .sender = {"crlf@example.com", "crlf@example.com"},
       .body = "line one\nline two",
       .snippet = "line one line two"},
      {.file = "uuencode_attachment.eml",
       .messageId = "uuencode@example.com",
       .threadKey = "uuencode@example.com",
       .subject = "Old-style attachment",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "See the data.",
       .attachments = {{"data.bin", "application/octet-stream", 512, ""}},
       .snippet = "See the data."},
      {.file = "header_without_blank_line.eml",
       .messageId = "noblank@example.com",
       .threadKey = "noblank@example.com",
       .subject = "Parts without a blank line",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "The body starts right under its header.",
       .attachments = {{"report.pdf", "application/pdf", 9, ""}},
       .snippet = "The body starts right under its header."},
      {.file = "body_without_blank_line.eml",
       .messageId = "noblank-body@example.com",
       .threadKey = "noblank-body@example.com",
       .subject = "No blank line",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "First line of the body.\nSecond line.",
       .snippet = "First line of the body. Second line."},
      {.file = "plain_header_without_blank_line.eml",
       .messageId = "noblank-plain@example.com",
       .threadKey = "noblank-plain@example.com",
       .subject = "Plain header only",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "First line right under the header.\nSecond line.",
       .snippet = "First line right under the header. Second line."},
      {.file = "text_without_subtype.eml",
       .messageId = "bare-text@example.com",
       .threadKey = "bare-text@example.com",
       .subject = "Bare text type",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "Just text.",
       .snippet = "Just text."},
      {.file = "malformed_media_type.eml",
       .messageId = "gzip-name@example.com",
       .threadKey = "gzip-name@example.com",
       .subject = "Compressed document",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "Attached.",
       .attachments = {{"document.xml.gz", "application/octet-stream", 9, ""}},
       .snippet = "Attached."},
      {.file = "address_without_domain.eml",
       .messageId = "local-sender@example.com",
       .threadKey = "local-sender@example.com",
       .subject = "Local sender",
       .sender = {"Nathaniel Borenstein", "nsb"},
       .to = {{"team@example.com", "team@example.com"}, {"local-only", "local-only"}},
       .unixDate = 707944890,
       .body = "Sent from a local account.",
       .snippet = "Sent from a local account."},
      {.file = "zero_date.eml",
       .messageId = "zero-date@example.com",
       .threadKey = "zero-date@example.com",
       .subject = "Zero date",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "No real date.",
       .snippet = "No real date."},
      {.file = "far_future_date.eml",
       .messageId = "far-future@example.com",
       .threadKey = "far-future@example.com",
       .subject = "Far future",
       .sender = {"sender@example.com", "sender@example.com"},
       .body = "Written in the future.",
       .snippet = "Written in the future."},
      {.file = "malformed_header.eml", .error = "malformed message header"},
  };
  return table;
}

// A failed EXPECT lets the row go on, but a failed ASSERT returns from the whole test, so the rows
// after it are not run until it is mended.
TEST(Fixtures, ParseIntoExpectedFields) {
  for (const FixtureCase& c : cases()) {
    SCOPED_TRACE(c.file);
    std::string raw = mimetest::readFixture(c.file);
    // readFixture gives an empty string for a file that cannot be opened, so a missing fixture
    // stops here instead of showing up as a puzzling parse result.
    ASSERT_FALSE(raw.empty());
    auto parsed = parseMessage(raw, kFallback);
    // An error row checks the exact text and then moves on, since there is no parsed message whose
    // fields could be compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    // Must come before the dereference below: a failed parse ends the test here and prints its
    // error.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // Refers into `parsed`, which lives until the end of this iteration.
    const parsedMessage& m = *parsed;
    EXPECT_EQ(m.messageId, c.messageId);
    EXPECT_EQ(m.threadKey, c.threadKey);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.to, c.to);
    EXPECT_EQ(m.cc, c.cc);
    // Both sides are brought to whole seconds, the resolution in which the rows give their dates.
    EXPECT_EQ(system_clock::to_time_t(m.date), c.unixDate ? *c.unixDate : system_clock::to_time_t(kFallback));
    EXPECT_EQ(m.body, c.body);
    if (!c.htmlContains.empty()) {
      EXPECT_NE(m.html.find(c.htmlContains), std::string::npos) << m.html;
    }
    EXPECT_EQ(m.automated, c.automated);
    EXPECT_EQ(m.references, c.references);
    // Run on the parser's own body, not on the expected one, so a wrong body can fail this line as
    // well.
    EXPECT_EQ(snippet(m.body), c.snippet);
    // ASSERT on both lengths, because the loop below indexes `attachments` and
    // `attachmentContents` with the same i; a missing entry would otherwise be read past the end.
    ASSERT_EQ(m.attachments.size(), c.attachments.size());
    ASSERT_EQ(m.attachmentContents.size(), c.attachments.size());
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      // Nests inside the file's trace, so a failure names both the fixture and the attachment.
      SCOPED_TRACE(c.attachments[i].name);
      const Attachment& a = m.attachments[i];
      EXPECT_EQ(a.Name, c.attachments[i].name);
      EXPECT_EQ(a.Type, c.attachments[i].type);
      if (c.attachments[i].size >= 0) {
        EXPECT_EQ(a.Size, c.attachments[i].size);
      }
      // Also checked when the row gives no size: the recorded size must be that of the decoded
      // bytes at the same index, 512 for data.bin, not that of its encoded text.
      EXPECT_EQ(a.Size, std::int64_t(m.attachmentContents[i].size()));
      EXPECT_EQ(a.CID, c.attachments[i].cid);
      EXPECT_EQ(a.Inline, c.attachments[i].isInline);
      // Parsing leaves the hash unset, so a caller must not expect to find one in a freshly parsed
      // message.
      EXPECT_TRUE(a.Hash.empty());
    }
  }
}

// The indexes follow the attachment order of the nested_multipart.eml row: 0 is the logo and 3 is
// attachment.txt. Reordering that fixture's parts means changing them here.
TEST(Fixtures, DecodedAttachmentBytes) {
  auto parsed = parseMessage(mimetest::readFixture("nested_multipart.eml"), kFallback);
  ASSERT_TRUE(parsed.has_value());
  // The eight bytes of the PNG signature, the size which the table expects for this part. They
  // include a CR LF pair and a lone line feed, so any line-end conversion on the way would alter
  // them.
  EXPECT_EQ(parsed->attachmentContents[0], std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(parsed->attachmentContents[3], "attached plain text");
}

// The table checks only the size, 512; this compares every byte, so data shifted or damaged at
// equal length fails too.
TEST(Fixtures, UuencodedAttachmentDecodesWhole) {
  auto parsed = parseMessage(mimetest::readFixture("uuencode_attachment.eml"), kFallback);
  ASSERT_TRUE(parsed.has_value());
  std::string expected;
  // Two rounds over all 256 byte values give the 512 bytes, zero bytes included, which a string
  // literal without a length could not hold.
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) expected.push_back(char(b));
  // `at` throws when there is no attachment, which GoogleTest reports as a failure instead of
  // reading past the end.
  EXPECT_EQ(parsed->attachmentContents.at(0), expected);
}

// With no blank line to end the part's header, its first content line could be taken for a header
// line and lost.
TEST(Fixtures, ContentKeptWhenPartHeaderHasNoBlankLine) {
  auto parsed = parseMessage(mimetest::readFixture("header_without_blank_line.eml"), kFallback);
  ASSERT_TRUE(parsed.has_value());
  // Eight characters and the line feed make the 9 bytes which the table expects for report.pdf.
  EXPECT_EQ(parsed->attachmentContents.at(0), "%PDF-1.4\n");
}

// The row for this fixture fixes no size. Looking for one header line and the body text shows that
// the embedded message kept both its header and its content, without tying the test to exact
// bytes.
TEST(Fixtures, ForwardedMessageKeepsItsText) {
  auto parsed = parseMessage(mimetest::readFixture("forwarded_rfc822.eml"), kFallback);
  ASSERT_TRUE(parsed.has_value());
  const std::string& eml = parsed->attachmentContents.at(0);
  EXPECT_NE(eml.find("Subject: Original"), std::string::npos) << eml;
  EXPECT_NE(eml.find("The original text."), std::string::npos) << eml;
}

// Covers the id made for a message that brings none: equal bytes must give equal ids, or the same
// mail parsed twice would look like two messages.
TEST(Fixtures, HashedIdIsStableAndFollowsTheBytes) {
  std::string raw = mimetest::readFixture("no_message_id.eml");
  auto first = parseMessage(raw, kFallback);
  auto again = parseMessage(raw, kFallback);
  // One line feed at the end changes no header and no visible word, yet the id must differ,
  // because it follows the raw bytes.
  auto changed = parseMessage(raw + "\n", kFallback);
  // Checked together before any of the three is dereferenced below.
  ASSERT_TRUE(first && again && changed);
  EXPECT_EQ(first->messageId, again->messageId);
  EXPECT_NE(first->messageId, changed->messageId);
  // 7 characters of prefix and 24 hex digits, 31 in all; two digits to a byte make that 12 bytes
  // of the digest.
  EXPECT_EQ(first->messageId.size(), std::string("sha256:").size() + 24);
}

}  // namespace
