// The rules laid over the MIME reader, on small messages built in the test.
#include <gtest/gtest.h>

#include <thread>

#include "core/mime/addresses.hpp"
#include "core/mime/gmime_guard.hpp"
#include "core/mime/parse_message.hpp"
#include "fixture_support.hpp"

using namespace velmora;
using std::chrono::system_clock;

namespace {

// Builds small raw messages around one header or body at a time and checks the record parseMessage
// makes of them. Most tests are tables whose rows go through parse(), which hands back an empty
// record when parsing fails. The time here is passed in as the fallback date, so a date equal to
// it means the Date field was refused. The address tests also call the header reader and the
// gmimeguard helpers directly, and the rest cover body text, parsing on several threads and the
// JSON form of the records.
const auto kNow = system_clock::from_time_t(1700000000);

// EXPECT is used because ASSERT cannot return from a function that gives back a value. After a
// failure the caller goes on with an empty record, so its own checks fail as well instead of
// reading a result that holds an error.
parsedMessage parse(const std::string& raw) {
  auto parsed = parseMessage(raw, kNow);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
  return parsed ? *parsed : parsedMessage{};
}

// The first well-formed id wins, both within one field and across repeated fields. A value that is
// missing, blank or malformed falls back to the hashed id.
TEST(ParseRules, MessageIdHeaderForms) {
  struct Case {
    const char* header;
    const char* id;  // empty: the hashed fallback
  } cases[] = {
      {"Message-ID: <a@b>\n", "a@b"},
      {"Message-Id:   (comment) <a.b@[10.0.0.1]>  \n", "a.b@[10.0.0.1]"},
      {"message-id: <first@x> <second@x>\n", "first@x"},
      {"Message-ID: <first@x>\nMessage-ID: <second@x>\n", "first@x"},
      {"Message-ID:\n <folded@x>\n", "folded@x"},
      {"Message-ID: first@x\n", ""},
      {"Message-ID: <>\n", ""},
      {"Message-ID: <a b@x>\n", ""},
      {"Message-ID:\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Each row brings its own line end, so the line feed before "body" is the blank line that ends
    // the header. The empty row still gives a valid message with From alone.
    std::string raw = std::string("From: a@b.c\n") + c.header + "\nbody\n";
    parsedMessage m = parse(raw);
    if (*c.id) {
      EXPECT_EQ(m.messageId, c.id) << c.header;
    } else {
      EXPECT_EQ(m.messageId.rfind("sha256:", 0), 0u) << c.header;
      // The prefix "sha256:" takes 7 characters, which leaves 24 for the hash: a shortened digest,
      // not the full one.
      EXPECT_EQ(m.messageId.size(), 31u);
    }
    // With neither References nor In-Reply-To the message starts its own thread, so the key is its
    // own id, hashed or not.
    EXPECT_EQ(m.threadKey, m.messageId);
  }
}

// References come first, then the In-Reply-To ids not yet listed: a, b and then b, c give a, b, c.
// The key is the first id of that chain. The message's own id is left out of the list but still
// counts for the key, which is why the third row expects self@x and not a@x. A malformed
// References adds nothing, and with no other id the key is the message's own.
TEST(ParseRules, ReferencesAndThreadKey) {
  struct Case {
    const char* headers;
    const char* threadKey;
    std::vector<std::string> references;
  } cases[] = {
      {"References: <a@x> <b@x>\nIn-Reply-To: <b@x> <c@x>\n", "a@x", {"a@x", "b@x", "c@x"}},
      {"In-Reply-To: <p@x>\n", "p@x", {"p@x"}},
      {"References: <self@x> <a@x>\n", "self@x", {"a@x"}},
      {"References: broken, list\nIn-Reply-To: <p@x>\n", "p@x", {"p@x"}},
      {"References: <a@x>, <b@x>\n", "self@x", {}},
  };
  for (const auto& c : cases) {
    parsedMessage m = parse(std::string("Message-ID: <self@x>\n") + c.headers + "\nbody\n");
    EXPECT_EQ(m.threadKey, c.threadKey) << c.headers;
    EXPECT_EQ(m.references, c.references) << c.headers;
  }
}

TEST(ParseRules, AutomatedHeaders) {
  struct Case {
    const char* headers;
    bool automated;
  } cases[] = {
      {"", false},
      {"List-Unsubscribe: <mailto:x@y>\n", true},
      {"List-Unsubscribe:   \n", false},
      {"Precedence:  BuLk \n", true},
      {"Precedence: list\n", true},
      {"Precedence: junk\n", true},
      {"Precedence: first-class\n", false},
      {"Auto-Submitted: no\n", false},
      {"Auto-Submitted: NO\n", false},
      {"Auto-Submitted: auto-generated\n", true},
      {"Auto-Submitted: \n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(std::string("From: a@b.c\n") + c.headers + "\nbody\n").automated, c.automated) << c.headers;
}

// The base time is 10:00 on 1 November 2022, which is 1667296800 in UTC. A zone of +0100 takes off
// 3600 seconds and gives 1667293200; EST adds five hours, 18000 seconds, and gives 1667314800.
// Dates that are well formed but far out of range, such as the years 1000 and 2417, fall back just
// as unreadable ones do. The fallback lies in 2023, so it cannot be mistaken for a date that was
// read.
TEST(ParseRules, DateOrFallback) {
  struct Case {
    const char* date;
    std::time_t expected;
  } cases[] = {
      {"Date: Tue, 01 Nov 2022 10:00:00 +0100\n", 1667293200},
      {"Date: 1 Nov 2022 09:00:00 GMT\n", 1667293200},
      {"Date: Tue, 01 Nov 2022 10:00 +0100\n", 1667293200},
      {"Date: Tue, 1 Nov 22 10:00:00 +0100\n", 1667293200},
      {"Date: Tue, 01 Nov 2022 10:00:00 +0100 (CET)\n", 1667293200},
      {"Date: tue, 01 nov 2022 10:00:00 gmt\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 -0000\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 cst\n", 1667318400},
      {"Date: Tue, 01 Nov 2022 10:00:00 Cst\n", 1667318400},
      {"Date: Tue, 01 Nov 2022 10:00:00 EDT\n", 1667311200},
      {"Date: Tue, 01 Nov 2022 10:00:00 pst\n", 1667325600},
      // Every zone name the standard lists, and UTC.
      {"Date: Tue, 01 Nov 2022 10:00:00 UT\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 UTC\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 utc\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 EST\n", 1667314800},
      {"Date: Tue, 01 Nov 2022 10:00:00 CDT\n", 1667314800},
      {"Date: Tue, 01 Nov 2022 10:00:00 MST\n", 1667322000},
      {"Date: Tue, 01 Nov 2022 10:00:00 MDT\n", 1667318400},
      {"Date: Tue, 01 Nov 2022 10:00:00 PDT\n", 1667322000},
      // Military letters and names the standard does not know: the time as written, in UTC.
      {"Date: Tue, 01 Nov 2022 10:00:00 Z\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 A\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 y\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 CET\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 cest\n", 1667296800},
      {"Date: Tue, 01 Nov 2022 10:00:00 AEDT (Sydney)\n", 1667296800},
      {"Date: 1 Nov 2022 10:00 NZDT\n", 1667296800},
      // "J" is no zone; nor is a name with digits in it or a second zone after the first.
      {"Date: Tue, 01 Nov 2022 10:00:00 J\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 10:00:00 GMT+1\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 10:00:00 CET CEST\n", system_clock::to_time_t(kNow)},
      {"Date: 09.15.02\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 10:00:00.5 +0100\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 10:00:00 +2400\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 10:00:00 +0160\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 25:00:00 +0000\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 31 Nov 2022 10:00:00 +0000\n", system_clock::to_time_t(kNow)},
      {"Date: Tue, 01 Nov 2022 10:00:00 +0000 trailing words\n", system_clock::to_time_t(kNow)},
      {"Date: Mon, 01 Jan 0001 00:00:00 +0000\n", system_clock::to_time_t(kNow)},
      {"Date: Sat, 24 Mar 2417 23:00\n", system_clock::to_time_t(kNow)},
      {"Date: Sat, 24 Mar 2417 23:00:00 +0000\n", system_clock::to_time_t(kNow)},
      {"Date: Fri, 01 Jan 1000 00:00:00 +0000\n", system_clock::to_time_t(kNow)},
      {"Date: not a date at all\n", system_clock::to_time_t(kNow)},
      {"Date:\n", system_clock::to_time_t(kNow)},
      {"", system_clock::to_time_t(kNow)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(system_clock::to_time_t(parse(std::string("From: a@b.c\n") + c.date + "\nb\n").date), c.expected)
        << c.date;
}

// Reads fields straight from header text, without a whole message. The field name is matched in
// any letter case, and a field that is absent gives an empty list.
TEST(ParseRules, AddressesFromHeaderText) {
  std::string header =
      "From: \"Doe, Jane\" <Jane.Doe@Example.com>\r\n"
      "To: =?utf-8?q?Z=C3=BCrich?= <zh@example.ch>, plain@example.com,\r\n"
      " undisclosed-recipients:;, bare-word, local (Local Person)\r\n"
      "Subject: x\r\n";
  // The comma inside the quotes does not split the name, and the address keeps its letter case.
  EXPECT_EQ(addresses(header, "From"), (std::vector<Address>{{"Doe, Jane", "Jane.Doe@Example.com"}}));
  // The empty group adds no entry. An address without a display name takes the address itself as
  // its name, a comment after an address serves as the name, and a word without an at sign is
  // kept.
  EXPECT_EQ(addresses(header, "to"),
            (std::vector<Address>{{"Z\xC3\xBCrich", "zh@example.ch"},
                                  {"plain@example.com", "plain@example.com"},
                                  {"bare-word", "bare-word"},
                                  {"Local Person", "local"}}));
  EXPECT_TRUE(addresses(header, "Cc").empty());
  EXPECT_TRUE(addresses(header, "Bcc").empty());
}

// GMime loses memory on a domain literal followed by a comment that never closes; such fields
// reach it closed, in the message itself and in a message inside it, and read as before.
TEST(ParseRules, AnAddressCommentThatNeverClosesReachesTheReaderClosed) {
  struct Case {
    std::string value;
    // The number of closing parentheses to append, one for each level still open: "((nested" needs
    // two. With zero the value must come back unchanged.
    std::size_t missing;
  };
  const Case cases[] = {
      {"c@[](", 1},
      {"c@[x](", 1},
      {"c@[] (", 1},
      {"c@[] ((nested", 2},
      {"Ann <a@[127.0.0.1]> (note", 1},
      {"c@[](closed)", 0},
      {"c@[\\](", 0},       // the bracket is escaped: the literal never ends, nothing follows it
      {"c@d(", 0},           // no literal: GMime reads it safely as it is
      {"(c@[] unclosed", 0},  // the literal is inside the comment, and nothing opens after it
      {"c@[](a) (b) (c", 1},
      {"(", 0},
      {"", 0},
      // GMime goes on at the next comma after an element it cannot read, even inside quotes,
      // so brackets and comments count wherever they stand.
      {"sene src=\"cim,\r\n f@[](", 1},
      {"bad@@x \"y, f@[](\" <a@example.com>", 1},
      {"\"[x]\" <c@d> (", 1},
      {"\"[ext] :(\" <a@example.com>", 1},
      {"a@[1.2.3.4], \"x (\" <b@example.com>", 1},
      {"\"\\(\" c@[](", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(gmimeguard::missingCommentEnds(c.value), c.missing);
    EXPECT_EQ(gmimeguard::closedAddressValue(c.value), c.value + std::string(c.missing, ')'));
  }
  // GMime reads a field only up to a NUL byte: the closing goes before it, or it is not seen;
  // a closing after an escaping backslash starts with a blank.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL in the string; a plain literal would end there. The
  // closed value is cut at the NUL, so in "c@[]\0(" the parenthesis is gone and nothing needs
  // closing.
  const std::pair<std::string, std::string> closings[] = {
      {"c@[](\0x"s, "c@[]()"},
      {"c@[](\0)"s, "c@[]()"},
      {"c@[](\\\0"s, "c@[](\\ )"},  // the closing must not be taken as escaped
      {"c@[](\\\\"s, "c@[](\\\\)"},
      {"c@[]\0("s, "c@[]"},
      {"\0c@[]("s, ""},
  };
  for (const auto& [value, closed] : closings) {
    SCOPED_TRACE(value);
    EXPECT_EQ(gmimeguard::closedAddressValue(value), closed);
  }
  // Unlike closedAddressValue, this keeps the NUL and what follows it, and inserts the parenthesis
  // just before it.
  EXPECT_EQ(gmimeguard::closedAddressFields("From:c@[](\0"s), "From:c@[]()\0"s);
  // The "(more" on the last folded line stands after the NUL and is not counted, so one
  // parenthesis goes in, in the middle of the field.
  EXPECT_EQ(gmimeguard::closedAddressFields("To: a@b,\r\n c@[](\0x\r\n\t(more\r\nSubject: s\r\n\r\n"s),
            "To: a@b,\r\n c@[]()\0x\r\n\t(more\r\nSubject: s\r\n\r\n"s);
  // An empty result means nothing had to be changed. Here the comment opens after the NUL.
  EXPECT_FALSE(gmimeguard::closedAddressFields("From: a@b\0c@[](\r\n\r\n"s));
  // Subject is not an address field, so its open comment is left alone.
  EXPECT_FALSE(gmimeguard::closedAddressFields("From: a@example.com\r\nSubject: c@[](\r\n\r\nTo: c@[\r\n"));
  // One message with the harder forms together: a blank before the colon, a folded field, a
  // lower-case name, and an inner message that ends its lines with line feeds while the outer one
  // uses CRLF.
  std::string raw =
      "From: c@[](\r\nTO : Ann <ann@example.com>,\r\n\td@[1.2.3.4] (x\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: message/rfc822\r\n\r\ncc: e@[](\nSubject: inner\n\nInner.\n";
  auto closed = gmimeguard::closedAddressFields(raw);
  ASSERT_TRUE(closed);
  // Each parenthesis goes before the line end of its field, and both kinds of line end stay as
  // they were.
  EXPECT_EQ(*closed,
            "From: c@[]()\r\nTO : Ann <ann@example.com>,\r\n\td@[1.2.3.4] (x)\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: message/rfc822\r\n\r\ncc: e@[]()\nSubject: inner\n\nInner.\n");
  parsedMessage m = parse(raw);
  EXPECT_EQ(m.sender.Email, "c@[]");
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0], (Address{"Ann", "ann@example.com"}));
  EXPECT_EQ(m.to[1].Email, "d@[1.2.3.4]");
  // The two forms are compared with each other, so the check holds whatever number of addresses
  // the reader finds in such a value.
  EXPECT_EQ(parseAddressList("c@[](").size(), parseAddressList("c@[]()").size());
  // Closing a parenthesis that only stands in a quoted name changes nothing that is read.
  EXPECT_EQ(parseAddressList("\"[ext] :(\" <a@example.com>, c@example.com"),
            (std::vector<Address>{{"[ext] :(", "a@example.com"}, {"c@example.com", "c@example.com"}}));
  // The table above asks for one parenthesis on this value, and it lands after the last address.
  // The quoted name must keep its own open parenthesis and gain nothing.
  EXPECT_EQ(parseAddressList("a@[1.2.3.4], \"x (\" <b@example.com>"),
            (std::vector<Address>{{"a@[1.2.3.4]", "a@[1.2.3.4]"}, {"x (", "b@example.com"}}));
}

// The first part has an empty header, so its boundary is followed directly by a blank line. The
// second has no Content-Disposition: its name alone makes it an attachment and keeps it out of the
// html.
TEST(ParseRules, PartWithoutContentTypeIsPlainText) {
  parsedMessage m = parse(
      "Content-Type: multipart/mixed; boundary=x\n\n--x\n\nno type here\n--x\nContent-Type: text/html; name=page.html\n\n"
      "<p>named html</p>\n--x--\n");
  EXPECT_EQ(m.body, "no type here");
  EXPECT_TRUE(m.html.empty());
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].Name, "page.html");
  EXPECT_EQ(m.attachments[0].Type, "text/html");
}

// Plain and HTML parts are gathered separately, each in message order with one line feed between
// them, even though they alternate in the message.
TEST(ParseRules, SeveralTextPartsJoin) {
  parsedMessage m = parse(
      "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\none\n--x\n"
      "Content-Type: text/html\n\n<b>h1</b>\n--x\nContent-Type: text/plain\n\ntwo\n--x\nContent-Type: text/html\n\n"
      "<i>h2</i>\n--x--\n");
  EXPECT_EQ(m.body, "one\ntwo");
  EXPECT_EQ(m.html, "<b>h1</b>\n<i>h2</i>");
}

TEST(ParseRules, InvalidBytesBecomeReplacementCharacters) {
  // A body that says it is UTF-8; eight-bit text naming no set is read as Windows-1252 instead.
  parsedMessage m = parse(
      "From: \"A\xFF\" <a@b.c>\nSubject: bad \xC3 byte\nContent-Type: text/plain; charset=utf-8\n\nbody \xFF\xFE end\n");
  // Each bad byte gives its own U+FFFD, written EF BF BD in UTF-8, so FF FE becomes two of them
  // and not one for the pair.
  EXPECT_EQ(m.body, "body \xEF\xBF\xBD\xEF\xBF\xBD end");
  // Only the readable word is checked, which leaves open what the stray byte turns into.
  EXPECT_NE(m.subject.find("bad"), std::string::npos);
  EXPECT_EQ(m.sender.Email, "a@b.c");
}

TEST(ParseRules, CharsetErrorsKeepEveryByteVisible) {
  // 0x81 0x20 is not valid Shift_JIS: one U+FFFD for the bad byte, and the rest converts.
  parsedMessage m = parse("Content-Type: text/plain; charset=shift_jis\n\nA\x81 B\x82\xA0\n");
  // The blank after the bad byte survives instead of being taken as its second half. The valid
  // pair 82 A0 becomes U+3042, which is E3 81 82 in UTF-8.
  EXPECT_EQ(m.body, "A\xEF\xBF\xBD B\xE3\x81\x82");
}

TEST(ParseRules, EmptyInputIsAnError) {
  auto parsed = parseMessage("", kNow);
  // ASSERT ends the test here, since the next line may ask for the error only when there is one.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_FALSE(parsed.error().text().empty());
}

// Eight threads parse the same bytes 200 times each, 1600 parses in all, and each result is held
// against one made before the threads start. The text and the expected record are only read, and
// the atomic counter is the one thing the threads share for writing.
TEST(ParseRules, ParsesOnManyThreadsAtOnce) {
  std::string raw = mimetest::readFixture("nested_multipart.eml");
  parsedMessage expected = parse(raw);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto m = parseMessage(raw, kNow);
        // The test for a failed parse comes first, so the record is not read when there is none.
        if (!m || m->body != expected.body || m->attachments != expected.attachments) ++mismatches;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before it does, and
  // before the counter is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The members cid, hash and inline are left out while empty or false, so a plain attachment has
// three members. nlohmann::json sorts its keys, which makes the exact text safe to compare.
TEST(MailRecords, JsonMembers) {
  Attachment a{.Name = "a.pdf", .Size = 3, .Type = "application/pdf"};
  EXPECT_EQ(nlohmann::json(a).dump(), R"({"name":"a.pdf","size":3,"type":"application/pdf"})");
  a.CID = "c@x";
  a.Hash = "h1";
  a.Inline = true;
  nlohmann::json j = a;
  EXPECT_EQ(j.dump(), R"({"cid":"c@x","hash":"h1","inline":true,"name":"a.pdf","size":3,"type":"application/pdf"})");
  // Reading the JSON back must restore the optional members too.
  EXPECT_EQ(j.get<Attachment>(), a);
  Address addr{"N", "n@x"};
  EXPECT_EQ(nlohmann::json(addr).dump(), R"({"email":"n@x","name":"N"})");
}

}  // namespace

namespace {

TEST(ParseRules, OnlyTheFirstAddressFieldCounts) {
  auto parsed = parseMessage("From: a@x.example\nTo: one@x.example\nTo: two@x.example\nCc: c@x.example\n\nb\n", kNow);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to, (std::vector<Address>{{"one@x.example", "one@x.example"}}));
  EXPECT_EQ(parsed->cc, (std::vector<Address>{{"c@x.example", "c@x.example"}}));
  EXPECT_EQ(parsed->sender, (Address{"a@x.example", "a@x.example"}));
}

}  // namespace

namespace {

// CRLF becomes a line feed, a carriage return alone inside the text stays, and line ends at the
// start and end of the body go. In the second row the two leading CRLFs and the last carriage
// return are dropped, and "x\r\r\ny" keeps its first carriage return and becomes "x\r\ny".
TEST(ParseRules, LineEndsOfTheBodyBecomeLineFeeds) {
  struct Case {
    const char* content;
    const char* body;
  } cases[] = {
      {"a\r\nb\r\n\r\nc", "a\nb\n\nc"},
      {"\r\n\r\nx\r\r\ny\r", "x\r\ny"},
      {"one\rtwo", "one\rtwo"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    // The binary transfer encoding stands for content passed on without decoding, so the line ends
    // under test are those written in the row.
    auto parsed = parseMessage(std::string("Content-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\n") +
                                   c.content,
                               kNow);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->body, c.body) << c.content;
  }
}

}  // namespace
