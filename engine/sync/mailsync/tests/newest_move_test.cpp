// The newest move of a conversation wins, on the server and in the store, when the user makes it
// while an older move of the same conversation is on its way to the server, or after the server
// took an older move whose answer never arrived. Dovecot behind the fault proxy; the moves are
// made through the store as the routes make them, and the job is woken as the routes wake it.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

// The server folder a move to `destination` puts mail in.
std::string folderOf(const std::string& destination) {
  return destination == "inbox" ? "INBOX" : destination == "archive" ? "Archive" : "Trash";
}

struct MoveCase {
  const char* name;
  int threads;
  const char* start;   // the server folder the mail is in at first
  const char* first;   // the older move
  const char* second;  // the newer move, made before the older one is done
};

class NewestMove : public SyncTest, public ::testing::WithParamInterface<MoveCase> {
 protected:
  void SetUp() override {
    startServer();
    if (HasFatalFailure()) return;
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
    admin->create("Archive");
    admin->create("Trash");
    for (int i = 0; i < GetParam().threads; ++i) {
      ids.push_back(fmt::format("move{}@x", i));
      admin->append(GetParam().start, message(ids.back(), fmt::format("Moved {}", i)));
    }
    startSync(shortTimers());
    if (HasFatalFailure()) return;
    for (const auto& id : ids) threads.push_back(threadOf(id));
  }

  void moveAll(const char* destination, bool newestFirst) {
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const auto& thread = newestFirst ? threads[threads.size() - 1 - i] : threads[i];
      ASSERT_TRUE(dir.store->Move(thread, destination));
    }
  }

  // Waits until the job has nothing left to push (every change the server took, or dropped);
  // then, two passes later, everything must be in the folder of the newer move.
  void expectAllIn(const std::string& folder) {
    waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the queue to be pushed");
    syncNow();
    for (const char* f : {"INBOX", "Archive", "Trash"}) {
      SCOPED_TRACE(f);
      std::size_t expected = f == folder ? ids.size() : 0;
      EXPECT_EQ(admin->uids(f).size(), expected) << "on the server";
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM message_locations WHERE mailbox_id = '{}'", box(f))),
                static_cast<std::int64_t>(expected))
          << "stored locations";
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM thread_mailboxes WHERE mailbox_id = '{}'", box(f))),
                static_cast<std::int64_t>(expected))
          << "listings";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
  }

  std::unique_ptr<FaultProxy> proxy;
  std::vector<std::string> ids, threads;
};

// The older move's MOVE has been sent and waits for the server when the newer move is made; the
// newer moves are made newest first, so the latest queued change is the first one replaced.
class WhileTheOlderIsPushed : public NewestMove {};

TEST_P(WhileTheOlderIsPushed, TheNewerMoveWins) {
  const auto& c = GetParam();
  proxy->hold("UID MOVE");
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    moveAll(c.first, false);
  }
  syncer->Wake(kAccount);
  waitFor([&] { return proxy->holding(); }, "the older move to be sent");
  moveAll(c.second, true);
  syncer->Wake(kAccount);
  proxy->release();
  expectAllIn(folderOf(c.second));
}

INSTANTIATE_TEST_SUITE_P(
    Moves, WhileTheOlderIsPushed,
    ::testing::Values(MoveCase{"ArchiveThenTrash", 1, "INBOX", "archive", "trash"},
                      MoveCase{"ArchiveThenInbox", 1, "INBOX", "archive", "inbox"},
                      MoveCase{"TenArchiveThenInbox", 10, "INBOX", "archive", "inbox"},
                      MoveCase{"TenInboxThenArchive", 10, "Archive", "inbox", "archive"}),
    [](const auto& info) { return std::string(info.param.name); });

// The older move is still waiting in the queue behind another thread's change, whose STORE is
// on its way, when the newer move replaces it: the older move never reaches the server, so the
// mail does not travel there and back.
class BeforeTheOlderIsSent : public NewestMove {};

TEST_P(BeforeTheOlderIsSent, TheOlderMoveIsNeverSent) {
  const auto& c = GetParam();
  ASSERT_EQ(threads.size(), 2u);
  proxy->hold("UID STORE");
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    ASSERT_TRUE(dir.store->SetFlags(threads[0], false, std::nullopt));
    ASSERT_TRUE(dir.store->Move(threads[1], c.first));
  }
  syncer->Wake(kAccount);
  waitFor([&] { return proxy->holding(); }, "the other thread's change to be sent");
  ASSERT_TRUE(dir.store->Move(threads[1], c.second));
  syncer->Wake(kAccount);
  proxy->release();
  waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the queue to be pushed");
  syncNow();
  // The mail is where the newer move puts it from the start: nothing is moved at all.
  EXPECT_EQ(proxy->clientLog().find("UID MOVE"), std::string::npos) << "the replaced move was sent";
  EXPECT_EQ(admin->uids(folderOf(c.second)).size(), 2u);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM thread_mailboxes WHERE mailbox_id = '{}'", box(folderOf(c.second)))),
            2);
}

INSTANTIATE_TEST_SUITE_P(Moves, BeforeTheOlderIsSent,
                         ::testing::Values(MoveCase{"ArchiveThenInbox", 2, "INBOX", "archive", "inbox"},
                                           MoveCase{"TrashThenArchive", 2, "Archive", "trash", "archive"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server carries out the older move, the connection is lost before its answer arrives, and
// the newer move is made while the server cannot be reached.
class AfterALostAnswer : public NewestMove {};

TEST_P(AfterALostAnswer, TheNewerMoveWins) {
  const auto& c = GetParam();
  proxy->setDown(true);  // once the link is cut, the server cannot be reached
  proxy->onServer("[COPYUID ", 0, FaultProxy::Action::cut);
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    moveAll(c.first, false);
  }
  syncer->Wake(kAccount);
  waitFor([&] { return proxy->fired() && proxy->turnedAway() > 0; },
          "the answer to be lost and the job to find the server away");
  ASSERT_EQ(admin->uids(folderOf(c.first)).size(), ids.size()) << "the server did not carry out the older move";
  moveAll(c.second, true);
  proxy->setDown(false);
  syncer->Wake(kAccount);
  expectAllIn(folderOf(c.second));
}

INSTANTIATE_TEST_SUITE_P(
    Moves, AfterALostAnswer,
    ::testing::Values(MoveCase{"ArchiveThenTrash", 1, "INBOX", "archive", "trash"},
                      MoveCase{"TenArchiveThenInbox", 10, "INBOX", "archive", "inbox"},
                      MoveCase{"TenInboxThenArchive", 10, "Archive", "inbox", "archive"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
