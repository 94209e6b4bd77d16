// Mail as the user sees it after a sync against a real Dovecot: which messages are one message
// in several folders and which are different messages, and the text of mail whose character set
// says less than its bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

std::string box(const std::string& path) { return std::string(kAccount) + "/" + path; }

// The subjects of the conversations listed under a role, in order.
std::vector<std::string> listed(Store& store, const std::string& role) {
  auto threads = store.Threads("all", role, "");
  EXPECT_TRUE(threads) << threads.error().text();
  std::vector<std::string> subjects;
  if (threads)
    for (const auto& t : *threads) subjects.push_back(t.subject);
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

TEST_F(SyncTest, DifferentMessagesUnderOneMessageIdAreEachKeptWhileCopiesStayOne) {
  startServer();
  admin->create("Archive");
  admin->append("INBOX", message("reused@x", "Monday report", "Bot <bot@example.com>", "", "Monday.\r\n"));
  admin->append("INBOX", message("reused@x", "Tuesday report", "Bot <bot@example.com>", "", "Tuesday.\r\n"));
  admin->append("INBOX", message("both@x", "Sent to myself"));
  admin->append("Sent", message("both@x", "Sent to myself"), {"\\Seen"});
  // Further copies of both: each found by its header alone and told from the other by it.
  admin->append("Archive", message("reused@x", "Monday report", "Bot <bot@example.com>", "", "Monday.\r\n"));
  admin->append("Archive", message("reused@x", "Tuesday report", "Bot <bot@example.com>", "", "Tuesday.\r\n"));
  startSync(shortTimers());

  Store& store = *dir.store;
  EXPECT_EQ(listed(store, "inbox"), (std::vector<std::string>{"Monday report", "Sent to myself", "Tuesday report"}));
  EXPECT_EQ(listed(store, "sent"), std::vector<std::string>{"Sent to myself"});
  EXPECT_EQ(listed(store, "archive"), (std::vector<std::string>{"Monday report", "Tuesday report"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE message_id = '" + box("both@x") + "'"), 2);
  // Each of the two in its two folders.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT m.id FROM message_locations l JOIN messages m ON m.id = l.message_id "
                  "WHERE m.header_id = 'reused@x' GROUP BY m.id HAVING COUNT(*) = 2)"),
            2);
  // The first message keeps the id every message had before; each keeps its own text.
  EXPECT_EQ(column("SELECT subject || ': ' || body FROM messages WHERE header_id = 'reused@x' ORDER BY subject"),
            (std::vector<std::string>{"Monday report: Monday.", "Tuesday report: Tuesday."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + box("reused@x") + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE header_id = 'reused@x'"), 2);

  // Later passes and the next start find every copy where it is and store nothing twice.
  auto rows = column("SELECT id FROM messages ORDER BY id");
  restartSync(shortTimers());
  EXPECT_EQ(column("SELECT id FROM messages ORDER BY id"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 6);
}

TEST_F(SyncTest, EightBitTextLabelledAsciiIsReadAsWesternText) {
  startServer();
  // "Grüße, naïve café" in Windows-1252 under a label that allows no eight-bit byte at all.
  std::string body = "Gr\xFC\xDF" "e, na\xEF" "ve caf\xE9\r\n";
  std::string raw = "From: Bob <bob@example.com>\r\nTo: Alice <alice@example.com>\r\nSubject: Labelled\r\n"
                    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <ascii@x>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                    body;
  admin->append("INBOX", raw);
  startSync(shortTimers());

  auto thread = dir.store->threadWithImages(threadOf("ascii@x"), false);
  ASSERT_TRUE(thread) << thread.error().text();
  ASSERT_EQ(thread->messages.size(), 1u);
  EXPECT_EQ(thread->messages[0].body, "Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAF" "ve caf\xC3\xA9");
  EXPECT_EQ(thread->snippet, "Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAF" "ve caf\xC3\xA9");
}

}  // namespace
