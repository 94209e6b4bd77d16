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
    bool tagged = false;  // a tag is added: the fingerprint is another text that agrees
  } cases[] = {
      {"a list's tag", "Subject: Monday", "Subject: [dev] Monday", true},
      {"a list's numbered tag after the subject", "Subject: Monday\r\n report", "Subject: Monday report [dev:12]", true},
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
      {"UTC for +0000", "+0000", "UTC"},
  };
  for (const auto& c : cases) {
    std::string copy = messageFingerprint(changed(kWhole, c.from, c.to));
    if (!c.tagged) {
      EXPECT_EQ(copy, fingerprint) << c.what;
    }
    EXPECT_TRUE(fingerprintsAgree(copy, fingerprint)) << c.what;
    EXPECT_TRUE(fingerprintsAgree(fingerprint, copy)) << c.what;
  }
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
      {"no Date", "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""},
      {"a Date that cannot be read", "Mon, 14 Dec 2026 10:00:00 +0000", "sometime"},
  };
  for (const auto& c : cases) {
    std::string other = messageFingerprint(changed(kWhole, c.from, c.to));
    EXPECT_NE(other, fingerprint) << c.what;
    EXPECT_FALSE(fingerprintsAgree(other, fingerprint)) << c.what;
    EXPECT_FALSE(fingerprintsAgree(fingerprint, other)) << c.what;
  }
  // A block with neither field is a message without a Date: nothing tells it apart from another
  // such message, so it is one with none.
  std::string bare = messageFingerprint("To: alice@example.com\r\nMessage-ID: <x@y>\r\n\r\n");
  EXPECT_FALSE(bare.empty());
  EXPECT_FALSE(fingerprintsAgree(bare, bare));
}

// A message without a Date has no moment to compare: it is one with no other message, however
// alike their subjects. A Date that cannot be read is compared as written. The received time
// that stands in for a date elsewhere differs from folder to folder and plays no part.
TEST(MessageFingerprint, WithoutADateReadMessagesAreOneOnlyByTheSameDateText) {
  std::string undated = messageFingerprint(changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""));
  EXPECT_FALSE(fingerprintsAgree(undated, undated));
  std::string unreadable = messageFingerprint(changed(kWhole, "Mon, 14 Dec 2026 10:00:00 +0000", "sometime soon"));
  EXPECT_NE(undated, unreadable);
  EXPECT_FALSE(fingerprintsAgree(undated, unreadable));
  EXPECT_TRUE(fingerprintsAgree(unreadable, unreadable));
  for (std::string same : {"sometime\r\n soon", "sometime  soon", "sometime soon "}) {
    std::string copy = messageFingerprint(changed(kWhole, "Mon, 14 Dec 2026 10:00:00 +0000", same));
    EXPECT_EQ(copy, unreadable) << same;
  }
  for (std::string other : {"sometime later", "Sometime soon", "Mon, 14 Dec 2026 10:00:00 +0100 CET"}) {
    std::string copy = messageFingerprint(changed(kWhole, "Mon, 14 Dec 2026 10:00:00 +0000", other));
    EXPECT_FALSE(fingerprintsAgree(copy, unreadable)) << other;
    EXPECT_FALSE(fingerprintsAgree(unreadable, copy)) << other;
  }
  auto early = parseMessage(changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""),
                            std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  auto late = parseMessage(changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""),
                           std::chrono::system_clock::time_point(std::chrono::seconds(5000)));
  ASSERT_TRUE(early && late);
  EXPECT_EQ(early->fingerprint, late->fingerprint);
  EXPECT_FALSE(fingerprintsAgree(early->fingerprint, late->fingerprint));
  EXPECT_FALSE(fingerprintsAgree(undated, "0123456789abcdef"));
}

// Stored rows keep the date and the decoded subject the parser gave; a fingerprint made from
// them is the one the raw message gives.
TEST(MessageFingerprint, TheParsedDateAndSubjectGiveTheSameFingerprint) {
  for (std::string raw : {kWhole, changed(kWhole, "Subject: Monday\r\n report", "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="),
                          changed(kWhole, "Subject: Monday", "Subject: [dev] Re: Monday"),
                          changed(kWhole, "+0000", "-0830"), changed(kWhole, "+0000", "UTC"),
                          changed(kWhole, "+0000", "CET")}) {
    auto parsed = parseMessage(raw, {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(fingerprintOf(parsed->date, parsed->subject), messageFingerprint(raw)) << raw;
  }
}

// The Date and Subject fields as a server hands them out.
std::string fields(const std::string& date, const std::string& subject) {
  return "Subject: " + subject + "\r\nDate: " + date + "\r\n\r\n";
}

const std::string kAt = "Thu, 17 Dec 2026 09:00:00 +0000";

// Subjects as lists and mail programs rewrite them, each against the copy it came from.
TEST(MessageFingerprint, ASubjectRewrittenByAListOrAReplyAgreesWithItsCopy) {
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string one, other;
  } cases[] = {
      {"Topic", "[dev] Topic"},
      {"Re: Topic", "[dev] Re: Topic"},
      {"Re: Topic", "Re: [dev] Topic"},
      {"Re: [dev] Re: Topic", "[dev] Re: Topic"},
      {"Re: [dev] Re: [dev] X", "[dev] Re: X"},
      {"Re: Re: Plan", "[dev] Re: Plan"},
      {"RE: re: Plan", "Re: Plan"},
      {"Re[2]: Plan", "[dev] Re: Plan"},
      {"Re : Plan", "Re: Plan"},
      {"AW: Angebot", "[dev] Re: Angebot"},
      {"SV: Middag", "[dev] Re: Middag"},
      {"VS: Kokous", "[dev] Re: Kokous"},
      {"Antw: Vraag", "[dev] Re: Vraag"},
      {"Odp: Pytanie", "[dev] Re: Pytanie"},
      {"R\xC3\xA9" "f: Question", "[dev] Re: Question"},
      {"R\xC3\x89" "F: Question", "[dev] Re: Question"},
      {"Rif: Domanda", "[dev] Re: Domanda"},
      {"", "[dev] (no subject)"},
      {"", "[dev]"},
      {"Re:", "[dev] Re: (No Subject)"},
      {"Weekly" + nbsp + "report", "Weekly report"},
      {"Weekly\xE2\x80\x83report", "[dev]  Weekly report"},
      {"Monday report", "Monday report [dev:12]"},
      {"[dev] Topic", "[dev] [ops] Topic"},
      {"[dev] Topic", "[ops] [dev] [dev] Topic"},
      {"[OK] disk check", "[dev] [OK] disk check"},
  };
  for (const auto& c : cases) {
    std::string one = messageFingerprint(fields(kAt, c.one)), other = messageFingerprint(fields(kAt, c.other));
    EXPECT_TRUE(fingerprintsAgree(one, other)) << c.one << " | " << c.other;
    EXPECT_TRUE(fingerprintsAgree(other, one)) << c.other << " | " << c.one;
  }
}

// Messages that may be different ones stay apart, whichever comes first.
TEST(MessageFingerprint, MessagesThatMayBeDifferentStayApart) {
  struct Case {
    std::string oneDate, one, otherDate, other;
  } cases[] = {
      {"Thu, 17 Dec 2026 09:00:00 UTC", "Cron output", "Thu, 17 Dec 2026 10:00:00 UTC", "Cron output"},
      {"Thu, 17 Dec 2026 09:00:00 CET", "Cron output", "Thu, 17 Dec 2026 10:00:00 CET", "Cron output"},
      {"", "Cron output", "", "Cron output"},
      {"", "Cron output", kAt, "Cron output"},
      {"whenever", "Cron output", "whenever again", "Cron output"},
      {kAt, "[OK] disk check", kAt, "[FAIL] disk check"},
      {kAt, "[OK] disk check", kAt, "disk check [FAIL]"},
      {kAt, "[dev] [OK] disk check", kAt, "[dev] [FAIL] disk check"},
      {kAt, "[PATCH] fix", kAt, "[PATCH v2] fix"},
      {kAt, "Backup OK", kAt, "Backup OK (2 warnings)"},
      {kAt, "Backup OK", kAt, "Backup NOT OK"},
      {kAt, "Topic", kAt, "Re: Topic"},
      {kAt, "[dev] Topic", kAt, "[dev] Re: Topic"},
      {kAt, "Fwd: Topic", kAt, "Re: Topic"},
      {kAt, "Meeting [room 4] moved", kAt, "Meeting moved"},
      {kAt, "Meeting [room 4] moved", kAt, "[room 4] Meeting moved"},
      {kAt, "Reply: Topic", kAt, "Re: Topic"},
      {kAt, "", kAt, "(no subject) again"},
  };
  for (const auto& c : cases) {
    auto block = [](const std::string& date, const std::string& subject) {
      return date.empty() ? "Subject: " + subject + "\r\n\r\n" : fields(date, subject);
    };
    std::string one = messageFingerprint(block(c.oneDate, c.one));
    std::string other = messageFingerprint(block(c.otherDate, c.other));
    EXPECT_FALSE(fingerprintsAgree(one, other)) << c.oneDate << " " << c.one << " | " << c.otherDate << " " << c.other;
    EXPECT_FALSE(fingerprintsAgree(other, one)) << c.otherDate << " " << c.other << " | " << c.oneDate << " " << c.one;
  }
}

// What a store that kept the raw fields takes its fingerprints again from gives what a fetch
// of the fields gives.
TEST(MessageFingerprint, TheFieldsThemselvesGiveTheSameFingerprint) {
  for (auto [date, subject] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Thu, 17 Dec 2026 09:00:00 UTC", "Cron output"},
           {"whenever", "[dev] Re: Topic"},
           {nullptr, "Cron output"}}) {
    std::string block = date ? fields(date, subject) : "Subject: " + std::string(subject) + "\r\n\r\n";
    EXPECT_EQ(fingerprintOfFields(date ? std::optional<std::string_view>(date) : std::nullopt, subject),
              messageFingerprint(block))
        << subject;
  }
}

}  // namespace
