// Which stored message an arriving copy is: copies found by their header alone and copies fetched
// whole land on the message they are a copy of, whether it was stored before fingerprints were
// kept or since, while a different message under the same Message-ID is stored beside it.
#include "core/mime/message_fingerprint.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

using namespace velmora;
using namespace velmora::mailtest;

namespace {

class MessageIdentityTest : public MailStoreTest {};

// The Date and Subject fields as a server hands them out.
std::string fields(const std::string& date, const std::string& subject) {
  return "Subject: " + subject + "\r\nDate: " + date + "\r\n\r\n";
}

TEST_F(MessageIdentityTest, AMessageStoredWithoutAFingerprintIsFoundByItsCopies) {
  struct Case {
    const char* what;
    std::string fingerprint;  // of the arriving copy
  } cases[] = {
      {"the same fields", messageFingerprint(fields("Fri, 1 Mar 2024 10:00:00 +0000", "Subject"))},
      {"a list's copy",
       messageFingerprint("List-Id: <dev.x>\r\n" + fields("Fri, 1 Mar 2024 10:00:00 +0000", "[dev] Subject"))},
      {"no fields at all", ""},
  };
  std::uint32_t uid = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = std::string("old-") + std::to_string(uid) + "@x";
    // As every message was stored before fingerprints were kept: with none.
    auto stored = add(incoming({.id = id}, kAcc, box(kAcc, "INBOX"), uid++));
    ASSERT_TRUE(stored.isNew);
    ASSERT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = '" + id + "' AND fingerprint = ''"), 1);

    // Found by its header in a second folder: a further place, nothing fetched.
    auto known = store->AddLocations(kAcc, box(kAcc, "Lists"), {LocationToAdd{uid++, id, true, false, c.fingerprint}});
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_EQ(*known, std::vector<bool>{true});
    // Fetched whole from a third one, as when its header was cut short.
    auto copy = incoming({.id = id}, kAcc, box(kAcc, "Archive"), uid++);
    copy.message.fingerprint = c.fingerprint;
    auto again = add(copy);
    EXPECT_FALSE(again.isNew);
    EXPECT_EQ(again.threadId, stored.threadId);

    EXPECT_EQ(column("SELECT id FROM messages WHERE header_id = '" + id + "'"), std::vector<std::string>{box(kAcc, id)});
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE message_id = '" + box(kAcc, id) + "'"), 3);
    EXPECT_EQ(listings(stored.threadId),
              (std::set<std::string>{box(kAcc, "INBOX"), box(kAcc, "Lists"), box(kAcc, "Archive")}));
  }
}

TEST_F(MessageIdentityTest, CopiesFindTheirOwnMessageAmongNamesakes) {
  const std::string id = "daily@x";
  auto listCopyAt = [](const std::string& time, const std::string& subject) {
    return messageFingerprint("List-Id: <dev.x>\r\n" + fields("Fri, 1 Mar 2024 " + time + " +0000", subject));
  };
  auto fingerprintAt = [](const std::string& time, const std::string& subject) {
    return messageFingerprint(fields("Fri, 1 Mar 2024 " + time + " +0000", subject));
  };
  auto first = incoming({.id = id, .body = "First run."}, kAcc, box(kAcc, "INBOX"), 1);
  first.message.fingerprint = fingerprintAt("10:00:00", "Daily report");
  auto second = incoming({.id = id, .minute = 60, .body = "Second run."}, kAcc, box(kAcc, "INBOX"), 2);
  second.message.fingerprint = fingerprintAt("11:00:00", "Daily report");
  ASSERT_TRUE(add(first).isNew);
  ASSERT_TRUE(add(second).isNew);
  ASSERT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = 'daily@x'"), 2);

  // Each copy in the list folder lands on the message written at its moment; one without a Date
  // could be either message, or another one, and lands on none.
  auto known = store->AddLocations(kAcc, box(kAcc, "Lists"),
                                   {LocationToAdd{11, id, true, false, listCopyAt("11:00:00", "[dev] Daily report")},
                                    LocationToAdd{10, id, true, false, listCopyAt("10:00:00", "[dev] Daily report")},
                                    LocationToAdd{12, id, true, false, messageFingerprint("Subject: Daily report\r\n\r\n")},
                                    LocationToAdd{13, id, true, false, fingerprintAt("12:00:00", "Daily report")}});
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(column("SELECT m.body || ' ' || l.uid FROM message_locations l JOIN messages m ON m.id = l.message_id "
                   "WHERE l.mailbox_id = '" + box(kAcc, "Lists") + "' ORDER BY l.uid"),
            (std::vector<std::string>{"First run. 10", "Second run. 11"}));
}

// Messages without a Date under one Message-ID and one subject share a fingerprint that agrees
// with nothing: each is stored as its own message, under an id of its own, and a further copy of
// such a message is fetched whole rather than taken for one of them.
TEST_F(MessageIdentityTest, MessagesWithoutADateAreEachStoredAsTheirOwn) {
  const std::string id = "cron@x";
  const std::string undated = messageFingerprint("Subject: Cron output\r\n\r\n");
  std::vector<std::string> threads;
  for (std::uint32_t uid = 1; uid <= 3; ++uid) {
    auto in = incoming({.id = id, .body = "Run " + std::to_string(uid) + "."}, kAcc, box(kAcc, "INBOX"), uid);
    in.message.fingerprint = undated;
    auto stored = add(in);
    EXPECT_TRUE(stored.isNew) << uid;
    threads.push_back(stored.threadId);
  }
  EXPECT_EQ(column("SELECT body FROM messages WHERE header_id = 'cron@x' ORDER BY rowid"),
            (std::vector<std::string>{"Run 1.", "Run 2.", "Run 3."}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM messages WHERE header_id = 'cron@x'"), 3);
  EXPECT_EQ(std::set<std::string>(threads.begin(), threads.end()).size(), 3u);
  auto known = store->AddLocations(kAcc, box(kAcc, "Lists"), {LocationToAdd{9, id, true, false, undated}});
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, std::vector<bool>{false});
}

}  // namespace
