// What tells different messages under one Message-ID apart: the whole message and the fields a
// server hands out alone must agree, and any difference in Date, Subject or From must show.
#include <gtest/gtest.h>

#include "core/mime/message_fingerprint.hpp"
#include "core/mime/parse_message.hpp"

using namespace velmora;

namespace {

const std::string kWhole =
    "From: Bob <bob@example.com>\r\nTo: Alice <alice@example.com>\r\nSubject: Monday\r\n report\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <reused@x>\r\n\r\nMonday.\r\n";

TEST(MessageFingerprint, TheWholeMessageAndItsFieldsAloneAgree) {
  std::string fingerprint = messageFingerprint(kWhole);
  EXPECT_EQ(fingerprint.size(), 16u);
  auto parsed = parseMessage(kWhole, {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->fingerprint, fingerprint);
  for (std::string fields : {
           // As a server answers HEADER.FIELDS (DATE SUBJECT FROM): the fields in message order.
           std::string("From: Bob <bob@example.com>\r\nSubject: Monday\r\n report\r\n"
                       "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"),
           // Line feeds alone, and the folding elsewhere and with other blanks.
           std::string("From: Bob <bob@example.com>\nSubject: Monday report\n"
                       "Date: Mon, 14 Dec 2026\n 10:00:00 +0000\n"),
           std::string("From:  Bob  <bob@example.com>\r\nSubject: Monday\r\n\treport\r\n"
                       "Date: Mon, 14 Dec 2026 10:00:00  +0000\r\n"),
       })
    EXPECT_EQ(messageFingerprint(fields), fingerprint) << fields;
}

TEST(MessageFingerprint, AnyDifferenceInTheFieldsShows) {
  std::string fingerprint = messageFingerprint(kWhole);
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"another subject", "Subject: Monday", "Subject: Tuesday"},
      {"another date", "10:00:00", "10:00:01"},
      {"another sender", "bob@example.com", "rob@example.com"},
      {"no date", "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n", ""},
      {"an empty subject", "Subject: Monday\r\n report", "Subject:"},
  };
  for (const auto& c : cases) {
    std::string changed = kWhole;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    EXPECT_NE(messageFingerprint(changed), fingerprint) << c.what;
  }
  EXPECT_NE(messageFingerprint("Subject:\r\n\r\n"), messageFingerprint("\r\n"));
  EXPECT_EQ(messageFingerprint("To: alice@example.com\r\nMessage-ID: <x@y>\r\n\r\n"), "");
}

}  // namespace
