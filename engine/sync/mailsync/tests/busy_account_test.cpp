// A healthy account that is busy: another mail client of the user reads and stars mail in the
// INBOX and in another folder several times a second, mail arrives and is deleted. None of
// it is a server that never settles: no folder is held back, the account never shows an error,
// every new message is listed, and the flags end as the server has them.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <random>
#include <thread>

#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class BusyAccountTest : public SyncTest {
 protected:
  // Another client of the user (a phone) that every quarter second reads or unreads or stars or
  // unstars a message in each of `folders`, until stopped: the job finds the changes in pass
  // after pass, with and without news of them.
  void startOtherClient(std::vector<std::pair<std::string, std::vector<std::uint32_t>>> folders) {
    other = std::make_unique<Admin>(dovecot->plainPort());
    flagger = std::jthread([this, folders = std::move(folders)](std::stop_token stop) {
      std::mt19937 pick(7);
      // What this client last set, so that every change is one: a flag set anew tells nothing.
      std::map<std::pair<std::string, std::uint32_t>, std::pair<bool, bool>> marks;
      std::mutex mu;
      std::condition_variable_any pace;
      while (!stop.stop_requested()) {
        for (const auto& [folder, uids] : folders) {
          auto uid = uids[pick() % uids.size()];
          auto& [read, starred] = marks[{folder, uid}];
          if (pick() % 2) {
            read = !read;
            other->store(folder, uid, read ? "+FLAGS" : "-FLAGS", "\\Seen");
          } else {
            starred = !starred;
            other->store(folder, uid, starred ? "+FLAGS" : "-FLAGS", "\\Flagged");
          }
          ++toggles;
        }
        std::unique_lock lock(mu);
        pace.wait_for(lock, stop, 250ms, [] { return false; });
      }
    });
  }

  void stopOtherClient() {
    flagger.request_stop();
    if (flagger.joinable()) flagger.join();
  }

  // Seen and flagged of every message of the folder, as the server and as the store have them.
  std::vector<std::string> serverMarks(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& [uid, flags] : admin->flags(folder)) {
      bool seen = std::find(flags.begin(), flags.end(), "\\Seen") != flags.end();
      bool flagged = std::find(flags.begin(), flags.end(), "\\Flagged") != flags.end();
      out.push_back(fmt::format("{} {} {}", uid, seen, flagged));
    }
    return out;
  }
  std::vector<std::string> storedMarks(const std::string& folder) {
    return column(fmt::format(
        "SELECT uid || ' ' || CASE WHEN seen THEN 'true' ELSE 'false' END || ' ' || CASE WHEN flagged THEN 'true' "
        "ELSE 'false' END FROM message_locations WHERE mailbox_id = '{}/{}' ORDER BY uid",
        kAccount, folder));
  }

  void TearDown() override {
    stopOtherClient();
    SyncTest::TearDown();
  }

  std::unique_ptr<Admin> other;
  std::jthread flagger;
  std::atomic<int> toggles{0};
};

TEST_F(BusyAccountTest, FlagsChangedElsewhereSeveralTimesASecondNeverLookLikeARestlessServer) {
  struct Case {
    const char* what;
    const char* capability;
  };
  const Case cases[] = {{"with CONDSTORE", ""}, {"without CONDSTORE", kWithoutCondstore}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startOver();
    toggles = 0;
    startServer(c.capability);
    admin->create("Lists");
    std::vector<std::uint32_t> inbox, lists;
    for (int i = 0; i < 4; ++i) {
      inbox.push_back(admin->append("INBOX", message(fmt::format("in{}@x", i), "Old")));
      lists.push_back(admin->append("Lists", message(fmt::format("list{}@x", i), "List")));
    }
    auto config = shortTimers();
    config.timeouts.idle = 300s;  // passes start at the server's word or not at all
    config.timeouts.poll = 300s;
    startSync(config);
    startOtherClient({{"INBOX", inbox}, {"Lists", lists}});

    for (int i = 0; i < 6; ++i) {
      admin->append("INBOX", message(fmt::format("new{}@x", i), "New"));
      waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE subject = 'New'") == i + 1; },
              "the new mail");
    }
    waitFor([&] { return toggles >= 30; }, "the other client to change flags many times");
    stopOtherClient();
    syncNow();
    EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
    EXPECT_EQ(syncer->Progress(kAccount)->state, "done");
    EXPECT_EQ(storedMarks("INBOX"), serverMarks("INBOX"));
    EXPECT_EQ(storedMarks("Lists"), serverMarks("Lists"));
  }
}

// Mail that arrives, or is deleted, in pass after pass started at the server's word changes the
// folder's numbering each time; the pass finds what came or went, so the folder has settled.
TEST_F(BusyAccountTest, MailArrivingOrVanishingInPassAfterPassIsNoRestlessServer) {
  struct Case {
    const char* what;
    bool vanish;
  };
  const Case cases[] = {{"new mail", false}, {"mail deleted elsewhere", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startOver();
    startServer();
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 6; ++i) uids.push_back(admin->append("INBOX", message(fmt::format("old{}@x", i), "Old")));
    auto config = shortTimers();
    config.timeouts.idle = 300s;
    startSync(config);
    for (int i = 0; i < 6; ++i) {
      if (c.vanish) {
        admin->expunge("INBOX", uids[static_cast<std::size_t>(i)]);
        waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 5 - i; }, "the deleted mail to go");
      } else {
        admin->append("INBOX", message(fmt::format("new{}@x", i), "New"));
        waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 7 + i; }, "the new mail");
      }
    }
    EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
    EXPECT_EQ(syncer->Progress(kAccount)->state, "done");
  }
}

}  // namespace
