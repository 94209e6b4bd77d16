// What tells different messages under one Message-ID apart: the whole message and the fields a
// server hands out alone agree, a copy changed on its way by a list or a server keeps its
// fingerprint, and another moment or another subject shows.
#include <gtest/gtest.h>

#include "core/mime/message_fingerprint.hpp"
#include "core/mime/parse_message.hpp"

using namespace velmora;

namespace {

const std::string kWhole =
    "From: Bob <bob@example.com>\r\nTo: Alice <alice@example.com>\r\nSubject: Monday\r\n report\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <reused@x>\r\n\r\nMonday.\r\n";

std::string changed(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MessageFingerprint, TheWholeMessageAndItsFieldsAloneAgree) {
  std::string fingerprint = messageFingerprint(kWhole);
  auto parsed = parseMessage(kWhole, {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->fingerprint, fingerprint);
  for (std::string fields : {
           // As a server answers HEADER.FIELDS (DATE SUBJECT): the fields in message order.
           std::string("Subject: Monday\r\n report\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"),
           // Line feeds alone, and the folding elsewhere and with other blanks.
           std::string("Subject: Monday report\nDate: Mon, 14 Dec 2026\n 10:00:00 +0000\n"),
           std::string("Subject: Monday\r\n\treport\r\nDate: Mon, 14 Dec 2026 10:00:00  +0000\r\n"),
       })
    EXPECT_EQ(messageFingerprint(fields), fingerprint) << fields;
}

TEST(MessageFingerprint, ACopyChangedOnItsWayKeepsItsFingerprint) {
  std::string fingerprint = messageFingerprint(kWhole);
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"a list's tag", "Subject: Monday", "Subject: [dev] Monday"},
      {"a list's numbered tag after the subject", "Subject: Monday\r\n report", "Subject: Monday report [dev:12]"},
      {"the sender rewritten by the list", "Bob <bob@example.com>", "Bob via dev <dev@lists.test>"},
      {"list headers", "Message-ID", "List-Id: <dev.lists.test>\r\nMessage-ID"},
      {"a footer", "Monday.\r\n", "Monday.\r\n--\r\ndev mailing list\r\n"},
      {"another zone", "10:00:00 +0000", "11:00:00 +0100"},
      {"GMT", "+0000", "GMT"},
      {"no weekday", "Mon, 14 Dec", "14 Dec"},
      {"an encoded subject", "Subject: Monday\r\n report", "Subject: =?UTF-8?Q?Monday_report?="},
      {"an encoded subject in two words", "Subject: Monday\r\n report",
       "Subject: =?ISO-8859-1?B?TW9uZGF5?=\r\n =?UTF-8?Q?_report?="},
      {"an encoded sender", "Bob <", "=?UTF-8?B?Qm9i?= <"},
      {"a quoted sender", "Bob <", "\"Bob\" <"},
      {"letter case", "Monday", "MONDAY"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageFingerprint(changed(kWhole, c.from, c.to)), fingerprint) << c.what;
}

TEST(MessageFingerprint, AnotherMomentOrSubjectShows) {
  std::string fingerprint = messageFingerprint(kWhole);
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"an hour later", "10:00:00", "11:00:00"},
      {"a second later", "10:00:00", "10:00:01"},
      {"the same clock time in another zone", "+0000", "+0100"},
      {"another subject", "Subject: Monday", "Subject: Tuesday"},
      {"a longer subject", "report", "report again"},
      {"an empty subject", "Subject: Monday\r\n report", "Subject:"},
  };
  for (const auto& c : cases) {
    std::string other = messageFingerprint(changed(kWhole, c.from, c.to));
    EXPECT_NE(other, fingerprint) << c.what;
    EXPECT_FALSE(fingerprintsAgree(other, fingerprint)) << c.what;
  }
  EXPECT_EQ(messageFingerprint("To: alice@example.com\r\nMessage-ID: <x@y>\r\n\r\n"), "");
}

// A message without a Date has no moment to compare, only its subject; the received time that
// stands in for its date differs from folder to folder and plays no part.
TEST(MessageFingerprint, WithoutADateOnlyTheSubjectCounts) {
  std::string dated = messageFingerprint(kWhole);
  std::string undated = messageFingerprint(changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""));
  std::string unreadable = messageFingerprint(changed(kWhole, "Mon, 14 Dec 2026 10:00:00 +0000", "sometime"));
  EXPECT_EQ(undated, unreadable);
  EXPECT_TRUE(fingerprintsAgree(undated, dated));
  EXPECT_TRUE(fingerprintsAgree(dated, undated));
  auto early = parseMessage(changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""),
                            std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  auto late = parseMessage(changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""),
                           std::chrono::system_clock::time_point(std::chrono::seconds(5000)));
  ASSERT_TRUE(early && late);
  EXPECT_EQ(early->fingerprint, late->fingerprint);
  EXPECT_FALSE(fingerprintsAgree(undated, messageFingerprint(changed(kWhole, "Monday", "Tuesday"))));
  EXPECT_FALSE(fingerprintsAgree(undated, "0123456789abcdef"));
}

// Stored rows keep the date and the decoded subject the parser gave; a fingerprint made from
// them is the one the raw message gives.
TEST(MessageFingerprint, TheParsedDateAndSubjectGiveTheSameFingerprint) {
  for (std::string raw : {kWhole, changed(kWhole, "Subject: Monday\r\n report", "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="),
                          changed(kWhole, "Subject: Monday", "Subject: [dev] Re: Monday"),
                          changed(kWhole, "+0000", "-0830")}) {
    auto parsed = parseMessage(raw, {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(fingerprintOf(parsed->date, parsed->subject), messageFingerprint(raw)) << raw;
  }
}

}  // namespace
