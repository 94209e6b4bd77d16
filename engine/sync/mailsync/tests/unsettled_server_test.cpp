// Servers that are wrong in ways that could keep the account busy for nothing: one that gives a
// folder a new UIDVALIDITY at every look, and one that cannot parse a long UID set. The job must
// neither hammer them nor give up on the mail they do hand over.
#include <fmt/format.h>

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class UnsettledServerTest : public SyncTest {
 protected:
  void startWithProxy() {
    startServer();
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
  }

  // How many commands the job sent whose line contains `what`.
  std::size_t sent(const std::string& what) {
    std::string log = proxy->clientLog();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<FaultProxy> proxy;
};

// Each pass finds the INBOX renumbered and the wait before IDLE finds it changed again: from the
// third such pass on the job pauses, twice as long each time, on the same connection, and says so.
// Once the server settles the account is done again and its mail is all there.
TEST_F(UnsettledServerTest, AFolderRenumberedAtEveryLookMakesTheJobPauseLongerEachTime) {
  startWithProxy();
  for (int i = 0; i < 3; ++i) admin->append("INBOX", message(fmt::format("n{}@x", i), "Numbered"));
  std::mutex mu;
  std::vector<std::chrono::milliseconds> delays;
  auto config = shortTimers();
  config.firstRetry = 1s;
  config.longestRetry = 300s;
  config.retryTimer = [&](WakeSignal&, std::stop_token, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu);
    delays.push_back(delay);
    if (delays.size() == 4) proxy->renumber(false);
    return WakeSignal::Outcome::elapsed;
  };
  startSync(config);
  proxy->renumber(true);
  syncer->Wake(kAccount);
  waitFor(
      [&] {
        std::lock_guard lock(mu);
        return delays.size() >= 5 && syncer->Progress(kAccount)->state == "done";
      },
      "the server to settle");
  std::vector<std::int64_t> seconds;
  {
    std::lock_guard lock(mu);
    for (auto d : delays) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  // The fifth pause comes from the pass that first sees the real number again.
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
  auto errors = seenErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(),
            "127.0.0.1 reports changes in INBOX at every look that never settle, so syncing now pauses 1 second "
            "between passes. If this goes on, ask your mail provider to check the server.");
  EXPECT_EQ(sent(" LOGIN "), 1u) << "the pauses are no reconnections";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 3);
}

// A server that answers BAD to a long UID set still hands over every message: the set is asked
// for in halves until the pieces are short enough, not one message at a time.
TEST_F(UnsettledServerTest, ALongUidSetTheServerCannotParseIsFetchedInSmallerPieces) {
  startWithProxy();
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 40; ++i) uids.push_back(admin->append("INBOX", message(fmt::format("s{}@x", i), "Sparse")));
  // Every other message gone, so no two UIDs join into a range.
  for (std::size_t i = 0; i < uids.size(); i += 2) admin->expunge("INBOX", uids[i]);
  proxy->refuseSetsLongerThan(20);
  startSync(shortTimers());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 20);
  EXPECT_GT(proxy->refused(), 0);
  EXPECT_LT(sent("HEADER.FIELDS (MESSAGE-ID)"), 10u);
  EXPECT_LT(sent("BODY.PEEK[]<0."), 10u);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
}

}  // namespace
