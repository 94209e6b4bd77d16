// What tells different messages under one Message-ID apart: the whole message and the fields a
// server hands out alone agree, a copy changed on its way by a list or a server keeps its
// fingerprint, and another moment or another subject shows.
#include <gtest/gtest.h>

#include "core/mime/message_date.hpp"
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
           // As a server answers HEADER.FIELDS (DATE SUBJECT LIST-ID LIST-POST): the fields in
           // message order.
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
    bool listed = false;  // a list delivered the copy: the fingerprint is another text that agrees
  } cases[] = {
      {"a list's tag", "Subject: Monday", "List-Id: <dev.lists.test>\r\nSubject: [dev] Monday", true},
      {"a list's numbered tag", "Subject: Monday", "List-Post: <mailto:dev@lists.test>\r\nSubject: [dev:12] Monday", true},
      {"the sender rewritten by the list", "Bob <bob@example.com>", "Bob via dev <dev@lists.test>"},
      {"list headers", "Message-ID", "List-Id: <dev.lists.test>\r\nMessage-ID", true},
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
    if (!c.listed) {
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
      {"a zone name the standard does not define", "+0000", "CET"},
      {"a bracket ending the subject", "Subject: Monday\r\n report", "Subject: Monday report [FAILED]"},
      {"a tag no list added", "Subject: Monday", "Subject: [RESOLVED] Monday"},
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
  EXPECT_FALSE(fingerprintsAgree(undated, "0123456789abcdef"));
}

// Two copies of a message without a Date are one when their bytes are the same; a fetch of their
// fields alone cannot tell, and a message whose bytes differ is another one.
TEST(MessageFingerprint, WithoutADateTheBytesTellCopiesApart) {
  const std::string undated = changed(kWhole, "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", "");
  auto one = parseMessage(undated, std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  auto copy = parseMessage(undated, std::chrono::system_clock::time_point(std::chrono::seconds(5000)));
  auto other = parseMessage(changed(undated, "Monday.", "Tuesday."), {});
  ASSERT_TRUE(one && copy && other);
  EXPECT_TRUE(fingerprintsAgree(one->fingerprint, copy->fingerprint));
  EXPECT_FALSE(fingerprintsAgree(one->fingerprint, other->fingerprint));
  EXPECT_FALSE(fingerprintsAgree(other->fingerprint, one->fingerprint));
  std::string fields = messageFingerprint("Subject: Monday report\r\n\r\n");
  EXPECT_FALSE(fingerprintsAgree(fields, one->fingerprint));
  EXPECT_FALSE(fingerprintsAgree(one->fingerprint, fields));
  // With a Date the whole message gives what its fields give.
  EXPECT_EQ(wholeMessageFingerprint(kWhole), messageFingerprint(kWhole));
}

// A zone name the standard does not define says nothing of the moment it meant: "10:00 CET" is
// shown as 10:00 UTC, but is one message with another only under the same Date text. The
// standard's own names and numeric zones give their moments.
TEST(MessageFingerprint, AZoneNameTheStandardDoesNotDefineIsComparedAsWritten) {
  const std::string at = "Wed, 16 Dec 2026 10:00:00 ";
  auto block = [&](const std::string& zone) { return "Subject: Cron output\r\nDate: " + at + zone + "\r\n\r\n"; };
  for (std::string zone : {"CET", "cest", "AEDT (Sydney)", "IST", "Z", "A", "y"}) {
    SCOPED_TRACE(zone);
    EXPECT_TRUE(parseMessageDate(at + zone));  // shown as the time written, in UTC
    EXPECT_FALSE(parseMessageMoment(at + zone));
    std::string named = messageFingerprint(block(zone));
    EXPECT_FALSE(fingerprintsAgree(named, messageFingerprint(block("+0000"))));
    EXPECT_FALSE(fingerprintsAgree(messageFingerprint(block("+0000")), named));
    EXPECT_TRUE(fingerprintsAgree(named, messageFingerprint(block(zone))));
    EXPECT_TRUE(fingerprintsAgree(named, messageFingerprint("Subject: Cron output\r\nDate: " + at + "\r\n " + zone)));
  }
  for (auto [zone, numeric] : std::initializer_list<std::pair<const char*, const char*>>{
           {"UT", "+0000"}, {"GMT", "+0000"}, {"UTC", "+0000"}, {"gmt", "-0000"}, {"EST", "-0500"}, {"EDT", "-0400"},
           {"CST", "-0600"}, {"CDT", "-0500"}, {"MST", "-0700"}, {"MDT", "-0600"}, {"PST", "-0800"}, {"pdt", "-0700"},
           {"+0100 (CET)", "+0100"}}) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(parseMessageMoment(at + zone), parseMessageDate(at + zone));
    EXPECT_EQ(messageFingerprint(block(zone)), messageFingerprint(block(numeric)));
  }
}

// Stored rows keep the date and the decoded subject the parser gave; a fingerprint made from
// them is the one the raw message gives, unless its zone was a name the standard does not define.
TEST(MessageFingerprint, TheParsedDateAndSubjectGiveTheSameFingerprint) {
  for (std::string raw : {kWhole, changed(kWhole, "Subject: Monday\r\n report", "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="),
                          changed(kWhole, "Subject: Monday", "Subject: [dev] Re: Monday"),
                          changed(kWhole, "Subject: Monday\r\n report", "Subject: Nightly build [FAILED]"),
                          changed(kWhole, "+0000", "-0830"), changed(kWhole, "+0000", "UTC")}) {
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

// Subjects as lists and mail programs rewrite them, each against the copy it came from; the
// second of each pair is the copy a list delivered.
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
      {"[dev] Topic", "[dev] [ops] Topic"},
      {"[dev] Topic", "[ops] [dev] [dev] Topic"},
      {"[OK] disk check", "[dev] [OK] disk check"},
  };
  for (const auto& c : cases) {
    std::string one = messageFingerprint(fields(kAt, c.one));
    std::string other = messageFingerprint("List-Id: <dev.lists.test>\r\n" + fields(kAt, c.other));
    EXPECT_TRUE(fingerprintsAgree(one, other)) << c.one << " | " << c.other;
    EXPECT_TRUE(fingerprintsAgree(other, one)) << c.other << " | " << c.one;
  }
}

// Messages that may be different ones stay apart, whichever comes first. Only the second of a
// pair may be a copy a list delivered.
TEST(MessageFingerprint, MessagesThatMayBeDifferentStayApart) {
  struct Case {
    std::string oneDate, one, otherDate, other;
    bool otherFromList = false;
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
      // Scripts and monitors that reuse a Message-ID write such subjects in one second.
      {kAt, "Nightly build", kAt, "Nightly build [FAILED]"},
      {kAt, "Nightly build", kAt, "Nightly build [FAILED]", true},
      {kAt, "Nightly build [PASSED]", kAt, "Nightly build [FAILED]"},
      {kAt, "Nightly build [PASSED]", kAt, "Nightly build [FAILED]", true},
      {kAt, "Monday report", kAt, "Monday report [dev:12]"},
      {kAt, "disk /var 95%", kAt, "[RESOLVED] disk /var 95%"},
      {kAt, "[dev] disk /var 95%", kAt, "disk /var 95%"},
      {kAt, "[RESOLVED] disk /var 95%", kAt, "disk /var 95%", true},
      {kAt, "disk /var 95%", kAt, "[dev] [RESOLVED] disk /var 95%", true},
      {kAt, "[ops] Topic", kAt, "[dev] Topic", true},
      {"Wed, 16 Dec 2026 10:00:00 CET", "Cron output", "Wed, 16 Dec 2026 10:00:00 +0000", "Cron output"},
      {"Wed, 16 Dec 2026 10:00:00 CET", "Cron output", "Wed, 16 Dec 2026 10:00:00 GMT", "Cron output"},
      {"Wed, 16 Dec 2026 10:00:00 CET", "Cron output", "Wed, 16 Dec 2026 10:00:00 cet", "Cron output"},
      {"Wed, 16 Dec 2026 10:00:00 Z", "Cron output", "Wed, 16 Dec 2026 10:00:00 UT", "Cron output"},
  };
  for (const auto& c : cases) {
    auto block = [](const std::string& date, const std::string& subject) {
      return date.empty() ? "Subject: " + subject + "\r\n\r\n" : fields(date, subject);
    };
    std::string one = messageFingerprint(block(c.oneDate, c.one));
    std::string other =
        messageFingerprint((c.otherFromList ? "List-Id: <dev.lists.test>\r\n" : "") + block(c.otherDate, c.other));
    EXPECT_FALSE(fingerprintsAgree(one, other)) << c.oneDate << " " << c.one << " | " << c.otherDate << " " << c.other;
    EXPECT_FALSE(fingerprintsAgree(other, one)) << c.otherDate << " " << c.other << " | " << c.oneDate << " " << c.one;
  }
}

// A list header without a value names no list: the copy's bracketed words are its sender's
// own, so a tag there keeps it apart from a copy without one.
TEST(MessageFingerprint, AnEmptyListHeaderIsNoList) {
  for (std::string header : {"List-Id:\r\n", "List-Id: \r\n", "List-Id: \t \r\n", "List-Post:\r\n",
                             "List-Id:\r\nList-Post: \r\n"}) {
    SCOPED_TRACE(header);
    std::string tagged = messageFingerprint(header + fields(kAt, "[dev] Topic"));
    EXPECT_EQ(tagged, messageFingerprint(fields(kAt, "[dev] Topic")));
    std::string plain = messageFingerprint(fields(kAt, "Topic"));
    EXPECT_FALSE(fingerprintsAgree(tagged, plain));
    EXPECT_FALSE(fingerprintsAgree(plain, tagged));
  }
}

// What a store that kept the raw fields takes its fingerprints again from gives what a fetch
// of the fields gives.
TEST(MessageFingerprint, TheFieldsThemselvesGiveTheSameFingerprint) {
  for (auto [date, subject] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Thu, 17 Dec 2026 09:00:00 UTC", "Cron output"},
           {"whenever", "[dev] Re: Topic"},
           {"Thu, 17 Dec 2026 09:00:00 CET", "Nightly build [FAILED]"},
           {nullptr, "Cron output"}}) {
    std::string block = date ? fields(date, subject) : "Subject: " + std::string(subject) + "\r\n\r\n";
    EXPECT_EQ(fingerprintOfFields(date ? std::optional<std::string_view>(date) : std::nullopt, subject),
              messageFingerprint(block))
        << subject;
  }
}

// An older engine's fingerprint with its subject taken again by today's rule keeps its moment and
// its list mark, and reads the subject's brackets as an arriving copy's would be read.
TEST(MessageFingerprint, ASubjectTakenAgainKeepsTheMomentAndTheListMark) {
  for (std::string date : {kAt, std::string("whenever"), std::string("Thu, 17 Dec 2026 09:00:00 CET")}) {
    for (bool listed : {false, true}) {
      std::string block = (listed ? "List-Post: <mailto:dev@lists.test>\r\n" : "") + fields(date, "Nightly build [FAILED]");
      std::string today = messageFingerprint(block);
      std::string older = messageFingerprint((listed ? "List-Post: <mailto:dev@lists.test>\r\n" : "") +
                                             fields(date, "Nightly build [failed] [x]"));
      EXPECT_EQ(withSubjectTakenAgain(older, "Nightly build [FAILED]"), today) << date << listed;
    }
  }
  std::string undated = messageFingerprint("Subject: Cron output\r\n\r\n");
  EXPECT_EQ(withSubjectTakenAgain(undated, "Cron output"), undated);
  EXPECT_EQ(withSubjectTakenAgain("0123456789abcdef", "Cron output"), "0123456789abcdef");
}

}  // namespace
