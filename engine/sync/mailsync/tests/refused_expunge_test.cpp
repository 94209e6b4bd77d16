// Moves on a server without MOVE, laid out below "INBOX." as older servers are, that refuses
// UID EXPUNGE: the move copies the message, marks the original \Deleted and expunges it, and
// takes the copy back when the original has to stay. However the refusals fall, no message is
// left only as copies marked \Deleted: another mail client that expunges both folders
// afterwards leaves it on the server. Once the server lets expunges through, the move ends with
// exactly one copy in the destination and none in the INBOX, and the conversation is listed
// there alone. No move makes a copy marked \Deleted, whatever flags its original had.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "busy_phone.hpp"
#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

const char* kRefused = "NO [CANNOT] expunge refused by the test";
constexpr int kAlways = 1000;  // more refusals than the move is ever tried

struct Refusal {
  const char* name;
  const char* destination;  // where the user moves the conversation
  const char* folder;       // that folder on the server
  int expunges;             // UID EXPUNGEs refused before one goes through
  // The server also refuses, once, to take the \Deleted mark off the copy it would not expunge.
  bool copyKeepsMark;
  bool busy;  // another client of the user reads and stars other mail all along
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// One copy of the message on the server.
struct Copy {
  std::string folder;
  bool deleted = false;
};

class ExpungeRefusingServer : public SyncTest {
 protected:
  void SetUp() override {
    startServer(imap::testing::inboxPrefixLayout());
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
    admin->create("INBOX.Archive");
    admin->append("INBOX", message("q1@x", "Quarterly figures"));
    lunch = admin->append("INBOX", message("other@x", "Lunch on Friday"));
    startSync(shortTimers());
    thread = threadOf("q1@x");
    ASSERT_FALSE(thread.empty());
  }

  void TearDown() override {
    phone = {};
    SyncTest::TearDown();
  }

  void busyPhone() { phone = velmora::testing::busyPhone(dovecot->plainPort(), "INBOX", lunch); }

  // Moves the conversation as the move route does and waits until the change is done or given up.
  void moveAndWait() {
    ASSERT_TRUE(dir.store->Move(thread, destination));
    waitFor(
        [&] {
          syncer->Wake(kAccount);
          return count("SELECT COUNT(*) FROM pending_changes") == 0;
        },
        "the move to be done or given up");
  }

  // Every copy of the message the server holds, in the INBOX and in the destination.
  std::vector<Copy> copies() {
    std::vector<Copy> out;
    for (const std::string& folder : {std::string("INBOX"), this->folder}) {
      admin->select(folder);
      auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
      EXPECT_TRUE(fetched) << fetched.error().text();
      if (!fetched) continue;
      for (const auto& m : *fetched) {
        std::string header = m.sections.empty() ? "" : m.sections.front().bytes;
        if (header.find("<q1@x>") == std::string::npos) continue;
        auto flags = m.flags.value_or(std::vector<std::string>{});
        out.push_back({folder, std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end()});
      }
    }
    return out;
  }

  std::size_t copiesIn(const std::string& folder, bool deleted) {
    auto all = copies();
    return std::count_if(all.begin(), all.end(), [&](const Copy& c) { return c.folder == folder && c.deleted == deleted; });
  }

  // Another mail client (a phone, a webmail) expunges both folders.
  void otherClientExpunges() {
    admin->expungeMarked("INBOX");
    admin->expungeMarked(folder);
  }

  std::string destination = "archive", folder = "INBOX.Archive";  // where the user moves it
  std::unique_ptr<FaultProxy> proxy;
  std::jthread phone;
  std::uint32_t lunch = 0;
  std::string thread;
};

class RefusedExpunge : public ExpungeRefusingServer, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    destination = GetParam().destination;
    folder = GetParam().folder;
    ExpungeRefusingServer::SetUp();
  }
};

TEST_P(RefusedExpunge, NoMessageIsLeftOnlyMarkedDeletedAndTheMoveEndsWithOneCopy) {
  const auto& c = GetParam();
  if (c.busy) busyPhone();
  proxy->refuse("UID EXPUNGE", c.expunges, kRefused);
  if (c.copyKeepsMark) proxy->refuse("-FLAGS.SILENT (\\Deleted)", 1, kRefused, std::nullopt, c.folder);
  moveAndWait();
  ASSERT_GT(proxy->refused(), 1) << "the take-back of the copy was never refused";

  // However the move ended, every copy the engine leaves behind stands: none carries \Deleted
  // (only the one whose mark the server would not take off).
  EXPECT_EQ(copiesIn("INBOX", true), 0u) << "the original kept its \\Deleted mark";
  if (!c.copyKeepsMark) {
    EXPECT_EQ(copiesIn(c.folder, true), 0u) << "a copy kept its \\Deleted mark";
  }
  otherClientExpunges();
  EXPECT_GE(copiesIn("INBOX", false) + copiesIn(c.folder, false), 1u) << "the message is gone from the server";

  if (c.expunges == kAlways) {
    // Given up, the original stays; the user moves the conversation again once the server allows it.
    EXPECT_EQ(copiesIn("INBOX", false), 1u);
    proxy->endRefusals();
    moveAndWait();
  }
  syncNow();
  EXPECT_EQ(copiesIn(c.folder, false), 1u);
  EXPECT_EQ(copiesIn(c.folder, true) + copiesIn("INBOX", true) + copiesIn("INBOX", false), 0u);
  phone = {};
  syncNow();
  EXPECT_EQ(column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{box(c.folder)});
}

INSTANTIATE_TEST_SUITE_P(
    Moves, RefusedExpunge,
    ::testing::Values(Refusal{"ArchiveRefusedTwice", "archive", "INBOX.Archive", 2, false, false},
                      Refusal{"ArchiveRefusedTwiceOnABusyAccount", "archive", "INBOX.Archive", 2, false, true},
                      Refusal{"ArchiveRefusedAlways", "archive", "INBOX.Archive", kAlways, false, false},
                      Refusal{"ArchiveRefusedTwiceAndTheCopyKeepsItsMark", "archive", "INBOX.Archive", 2, true, false},
                      Refusal{"TrashRefusedTwice", "trash", "INBOX.Trash", 2, false, false},
                      Refusal{"TrashRefusedAlwaysOnABusyAccount", "trash", "INBOX.Trash", kAlways, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// When the server also refuses to take the \Deleted mark off the original, the copy stays where
// it is: another client's expunge at any moment afterwards, here while the engine's next expunge
// of the original is on its way, leaves the message on the server.
TEST_F(ExpungeRefusingServer, AnOriginalThatKeepsItsMarkKeepsItsCopy) {
  proxy->refuse("UID EXPUNGE", 1, kRefused, std::nullopt, "INBOX");
  proxy->hold("UID COPY");
  std::atomic<bool> expunged{false};
  std::jthread otherClient([&](std::stop_token stop) {
    if (!proxy->waitUntilHolding(stop)) return;
    proxy->refuse("-FLAGS.SILENT (\\Deleted)", 1, kRefused, std::nullopt, "INBOX");
    proxy->hold("UID EXPUNGE");  // the first one the server gets: the refused one never reaches it
    proxy->release();
    if (!proxy->waitUntilHolding(stop)) return;
    otherClientExpunges();
    expunged = true;
    proxy->release();
  });
  moveAndWait();
  otherClient.join();
  ASSERT_TRUE(expunged);
  ASSERT_EQ(proxy->refused(), 2) << "the mark on the original was never kept";
  EXPECT_EQ(copiesIn(folder, false), 1u) << "the copy did not stand when another client expunged";
  EXPECT_EQ(copiesIn(folder, true) + copiesIn("INBOX", true) + copiesIn("INBOX", false), 0u);
}

// A copy takes the flags of its original. An original another client marked \Deleted and left
// unexpunged is moved as the user asked all the same, and its copy carries no such mark.
TEST_F(ExpungeRefusingServer, AMoveNeverMakesACopyMarkedDeleted) {
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    ASSERT_TRUE(dir.store->Move(thread, destination));
    admin->store("INBOX", admin->uids("INBOX").front(), "+FLAGS.SILENT", "\\Deleted");
  }
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return count("SELECT COUNT(*) FROM pending_changes") == 0;
      },
      "the move to be done");
  otherClientExpunges();
  EXPECT_EQ(copiesIn(folder, false), 1u);
  EXPECT_EQ(copiesIn(folder, true) + copiesIn("INBOX", true) + copiesIn("INBOX", false), 0u);
}

}  // namespace
