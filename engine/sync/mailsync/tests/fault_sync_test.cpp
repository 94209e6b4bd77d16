// Networks that fail: the connection cut in the middle of a message, during IDLE, after a MOVE
// before its answer and between COPY and EXPUNGE; a server that stops answering; a slow link that
// is still moving. After each, the next passes converge on the server's state: nothing lost or
// duplicated, every local change applied exactly once.
#include <fmt/format.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "fault_proxy.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

std::string padded(const std::string& id, std::size_t bytes) {
  std::string body;
  while (body.size() < bytes) body += "All work and no play makes a long message. " + id + "\r\n";
  return message(id, "Long " + id, "Bob <bob@example.com>", "", body);
}

class FaultTest : public SyncTest {
 protected:
  void startWithProxy(const std::string& capability = "") {
    startServer(capability);
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
  }

  // The store holds exactly the server's messages: by folder and UID, and by Message-ID, with
  // no message stored twice and no change left waiting.
  void expectConverged(const std::vector<std::string>& folders) {
    std::set<std::string> serverIds;
    for (const auto& f : folders) {
      std::vector<std::string> server;
      admin->select(f);
      auto fetched = admin->client().uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
      ASSERT_TRUE(fetched);
      for (const auto& m : *fetched) {
        std::string header = m.sections.empty() ? "" : m.sections.front().bytes;
        auto lt = header.find('<'), gt = header.find('>');
        std::string id = header.substr(lt + 1, gt - lt - 1);
        serverIds.insert(id);
        server.push_back(fmt::format("{} {}/{}", *m.uid, kAccount, id));
      }
      std::sort(server.begin(), server.end());
      auto local = column(fmt::format("SELECT uid || ' ' || message_id FROM message_locations WHERE mailbox_id = '{}' "
                                      "ORDER BY uid || ' ' || message_id",
                                      box(f)));
      EXPECT_EQ(local, server) << "folder " << f;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), static_cast<std::int64_t>(serverIds.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads t WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.thread_id = t.id)"),
              0);
  }

  // How many messages were fetched whole, by the UID sets of the body fetches sent.
  std::uint64_t bodiesFetched() {
    std::string log = proxy->clientLog();
    std::uint64_t n = 0;
    for (std::size_t at = log.find("UID FETCH "); at != std::string::npos; at = log.find("UID FETCH ", at + 1)) {
      auto end = log.find("\r\n", at);
      std::string line = log.substr(at, end - at);
      if (line.find("BODY.PEEK[]<0.") == std::string::npos) continue;
      auto set = imap::parseUidSet(line.substr(10, line.find(' ', 10) - 10));
      if (set) n += set->count();
    }
    return n;
  }

  // Wakes the job until the armed fault has happened and the queued change is done.
  void waitForPush() {
    waitFor(
        [&] {
          syncer->Wake(kAccount);
          return proxy->fired() && count("SELECT COUNT(*) FROM pending_changes") == 0;
        },
        "the change to be pushed");
  }

  std::unique_ptr<FaultProxy> proxy;
};

TEST_F(FaultTest, CopiesInTwoFoldersAreDownloadedOnce) {
  startWithProxy();
  admin->create("Archive");
  admin->create("All");
  for (int i = 0; i < 5; ++i) {
    auto raw = message(fmt::format("dup{}@x", i), "Dup");
    admin->append("INBOX", raw);
    admin->append("Archive", raw);
    admin->append("All", raw);
  }
  startSync(shortTimers());
  EXPECT_EQ(bodiesFetched(), 5u);
  expectConverged({"INBOX", "Archive", "All"});
}

TEST_F(FaultTest, ACutInTheMiddleOfAMessageIsResumed) {
  startWithProxy();
  for (int i = 0; i < 12; ++i) admin->append("INBOX", padded(fmt::format("long{}@x", i), 30000));
  proxy->onServer("BODY[]<0> {", 5000, FaultProxy::Action::cut);
  startSync(shortTimers());
  syncNow();
  EXPECT_TRUE(proxy->fired());
  EXPECT_FALSE(seenErrors().empty());
  expectConverged({"INBOX"});
  EXPECT_EQ(bodiesFetched() >= 12, true);
}

TEST_F(FaultTest, ACutDuringIdleReconnectsAndMissesNothing) {
  startWithProxy();
  startSync(shortTimers());
  proxy->onClient("IDLE\r\n", true, 100ms);
  syncNow();
  waitFor([&] { return proxy->fired(); }, "the cut during IDLE");
  admin->append("INBOX", message("after@x", "After the cut"));
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 1; }, "the new message");
  expectConverged({"INBOX"});
}

TEST_F(FaultTest, AMoveWhoseAnswerIsLostIsNotAppliedTwice) {
  startWithProxy();
  admin->create("Archive");
  admin->append("INBOX", message("m1@x", "Move me"));
  admin->append("INBOX", message("stay@x", "Stay"));
  startSync(shortTimers());
  proxy->onClient("UID MOVE", true, 300ms);
  ASSERT_TRUE(dir.store->Move(threadOf("m1@x"), "archive"));
  waitForPush();
  syncNow();
  EXPECT_EQ(admin->uids("Archive").size(), 1u);
  EXPECT_EQ(admin->uids("INBOX").size(), 1u);
  expectConverged({"INBOX", "Archive"});
}

TEST_F(FaultTest, ACutBetweenCopyAndExpungeLeavesNoDuplicate) {
  startWithProxy(kWithoutMove);
  admin->create("Archive");
  admin->append("INBOX", message("c1@x", "Copy me"));
  admin->append("INBOX", message("c2@x", "Copy me", "Bob <bob@example.com>", "In-Reply-To: <c1@x>\r\n"));
  startSync(shortTimers());
  proxy->onClient("+FLAGS.SILENT (\\Deleted)", false, 0ms);
  ASSERT_TRUE(dir.store->Move(threadOf("c1@x"), "archive"));
  waitForPush();
  syncNow();
  EXPECT_EQ(admin->uids("Archive").size(), 2u) << "copied twice";
  EXPECT_EQ(admin->uids("INBOX").size(), 0u);
  expectConverged({"INBOX", "Archive"});
}

TEST_F(FaultTest, AServerThatStopsAnsweringIsCutByTheWatchdog) {
  startWithProxy();
  for (int i = 0; i < 3; ++i) admin->append("INBOX", padded(fmt::format("w{}@x", i), 20000));
  proxy->onServer("BODY[]<0> {", 100, FaultProxy::Action::stall);
  auto config = shortTimers();
  config.timeouts.stall = 500ms;
  startSync(config);
  auto errors = seenErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "127.0.0.1 stopped answering. Try again later.");
  expectConverged({"INBOX"});
}

TEST_F(FaultTest, ASlowLinkThatKeepsMovingIsNotAStall) {
  startWithProxy();
  admin->append("INBOX", padded("slow@x", 300000));
  proxy->throttle(100000);  // about three seconds for the message, with the watchdog at 1.2 s
  auto config = shortTimers();
  config.timeouts.stall = 1200ms;
  startSync(config);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
  expectConverged({"INBOX"});
}

// A server that dribbles out a message body, a byte now and then, never lets the stall watch run
// out; the command's own deadline does, so the session ends, the next one pushes the change the
// user made meanwhile, and the message arrives once the server sends it properly.
TEST_F(FaultTest, AServerThatTricklesAnAnswerIsCutAndTheQueuedChangeStillGoesOut) {
  startWithProxy();
  std::uint32_t uid = admin->append("INBOX", message("kept@x", "Kept"));
  auto config = shortTimers();
  config.timeouts.stall = 1s;
  startSync(config);
  proxy->onServer("BODY[]<0> {", 100, FaultProxy::Action::trickle);
  admin->append("INBOX", padded("dribbled@x", 20000));
  waitFor([&] { return proxy->fired(); }, "the trickle to start");
  ASSERT_TRUE(dir.store->SetFlags(threadOf("kept@x"), std::nullopt, true));
  syncer->Wake(kAccount);
  waitFor(
      [&] {
        auto flags = admin->flags("INBOX")[uid];
        return std::count(flags.begin(), flags.end(), "\\Flagged") == 1;
      },
      "the queued change to reach the server");
  waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE header_id = 'dribbled@x'") == 1; },
          "the dribbled message");
  auto errors = seenErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "127.0.0.1 stopped answering. Try again later.");
  expectConverged({"INBOX"});
}

// A server that offers IDLE but refuses it, or refuses the EXAMINE before it, is polled for the
// rest of the session: no reconnecting, no error, and new mail still arrives.
TEST_F(FaultTest, RefusedIdleOrExamineFallsBackToPolling) {
  for (const char* refused : {"IDLE\r\n", "EXAMINE \"INBOX\""}) {
    SCOPED_TRACE(refused);
    startOver();
    startWithProxy();
    auto config = shortTimers();
    config.timeouts.poll = 300ms;
    startSync(config);
    proxy->refuse(refused, std::string(refused).starts_with("IDLE") ? 1000 : 1);
    syncNow();
    waitFor([&] { return proxy->refused() >= 1; }, "the refusal");
    admin->append("INBOX", message("polled@x", "Polled"));
    waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 1; }, "the polled message");
    std::string log = proxy->clientLog();
    std::size_t logins = 0;
    for (auto at = log.find(" LOGIN "); at != std::string::npos; at = log.find(" LOGIN ", at + 1)) ++logins;
    EXPECT_EQ(logins, 1u);
    EXPECT_TRUE(seenErrors().empty());
  }
}

TEST_F(FaultTest, ARefusedHeaderFetchIsRetriedInSmallerPieces) {
  startWithProxy();
  for (int i = 0; i < 5; ++i) admin->append("INBOX", message(fmt::format("h{}@x", i), "Header"));
  proxy->refuse("HEADER.FIELDS (MESSAGE-ID)", 1);
  startSync(shortTimers());
  EXPECT_EQ(proxy->refused(), 1);
  expectConverged({"INBOX"});
}

// A batch the server refuses is fetched in smaller and smaller pieces; a message the server will not hand
// over this time (a temporary failure, a busy mailbox, or any other refusal) is no message the
// engine can judge: it is not remembered as skipped, and a later pass fetches it.
TEST_F(FaultTest, ARefusedMessageStaysUnknownAndALaterPassFetchesIt) {
  startWithProxy();
  startSync(shortTimers());
  struct Case {
    const char* fetch;     // the start of a fetch that is refused while it asks for the message
    const char* together;  // what the batch fetch of the same kind contains
    const char* answer;
  };
  const Case cases[] = {
      {"(FLAGS INTERNALDATE", "BODY.PEEK[]<0.", "NO [UNAVAILABLE] Temporary failure, try later"},
      {"(FLAGS RFC822.SIZE", "HEADER.FIELDS (MESSAGE-ID)", "NO [INUSE] Mailbox in use"},
      {"(FLAGS INTERNALDATE", "BODY.PEEK[]<0.", "NO [LIMIT] Too many commands"},
      {"(FLAGS RFC822.SIZE", "HEADER.FIELDS (MESSAGE-ID)", "NO [CANNOT] Refused"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} answered {}", c.fetch, c.answer));
    syncer->Stop(kAccount);
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 5; ++i)
      uids.push_back(admin->append("INBOX", message(fmt::format("r{}-{}@x", round, i), "Body")));
    std::int64_t before = count("SELECT COUNT(*) FROM messages");
    int refusedBefore = proxy->refused();
    proxy->refuse(c.together, 1);
    proxy->refuse(c.fetch, 2, c.answer, uids[2]);
    syncer->Start(kAccount);
    waitFor(
        [&] {
          syncer->Wake(kAccount);
          return count("SELECT COUNT(*) FROM messages") == before + 5;
        },
        "the refused message to arrive with a later pass");
    EXPECT_EQ(proxy->refused() - refusedBefore, 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skipped_messages"), 0);
    ++round;
  }
  auto fetched = bodiesFetched();
  syncNow();
  EXPECT_EQ(bodiesFetched(), fetched) << "a message once imported was fetched again";
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
}

// A job that keeps failing before its first pass waits 1, 2, 4, ... 256 s and then 300 s; a wake
// cuts a wait short without starting the doubling again; a session that had completed a pass is
// retried after 1 s, and the next failure waits 2 s. The timer records the delays it is given.
TEST_F(FaultTest, ReconnectDelaysDoubleUpToFiveMinutesAndStartOverAfterAPass) {
  startWithProxy();
  constexpr int kRefusedLogins = 12;
  proxy->refuse("LOGIN ", kRefusedLogins, "NO [UNAVAILABLE] Temporary failure, try later");
  // Cut once the job waits for new mail after its first pass.
  proxy->onClient("IDLE\r\n", true, 50ms);
  std::mutex mu;
  std::vector<std::chrono::milliseconds> delays;
  std::atomic<bool> wokenEarly{false};
  SyncerConfig config = shortTimers();
  config.firstRetry = 1s;
  config.longestRetry = 300s;
  config.retryTimer = [&](WakeSignal& wake, std::stop_token stop, std::chrono::milliseconds delay) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      delays.push_back(delay);
      n = delays.size();
    }
    // The fifth wait really waits, far longer than a test may: only the wake below ends it.
    if (n == 5) {
      auto waited = wake.wait(stop, 1h);
      wokenEarly = waited == WakeSignal::Outcome::woken;
      return waited;
    }
    // After the pass and its cut: one more failure before a pass, then the job ends.
    if (n == kRefusedLogins + 1) proxy->refuse("LOGIN ", 1, "NO [UNAVAILABLE] Temporary failure, try later");
    if (n == kRefusedLogins + 2) return WakeSignal::Outcome::cancelled;
    return WakeSignal::Outcome::elapsed;
  };
  std::thread waker([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (delays.size() >= 5) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    syncer->Wake(kAccount);
  });
  // startSync needs the syncer in place for the waker; it returns after the first pass.
  startSync(config);
  waker.join();
  waitFor(
      [&] {
        std::lock_guard lock(mu);
        return delays.size() == kRefusedLogins + 2;
      },
      "the failure after the pass");
  EXPECT_TRUE(wokenEarly);
  EXPECT_TRUE(proxy->fired());
  std::vector<std::int64_t> seconds;
  {
    std::lock_guard lock(mu);
    for (auto d : delays) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 1, 2}));
  EXPECT_EQ(proxy->refused(), kRefusedLogins + 1);
}

// The server says it cannot take the flag change now: the change stays queued without a counted
// attempt, and goes through once the server can take it.
TEST_F(FaultTest, APushRefusedForNowStaysQueuedAndUncounted) {
  startWithProxy();
  std::uint32_t uid = admin->append("INBOX", message("later@x", "Later"));
  startSync(shortTimers());
  std::string thread = threadOf("later@x");
  proxy->refuse("UID STORE", 2, "NO [UNAVAILABLE] Temporary failure, try later");
  ASSERT_TRUE(dir.store->SetFlags(thread, std::nullopt, true));
  syncer->Wake(kAccount);
  waitFor([&] { return proxy->refused() >= 1; }, "the refused push");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE attempts = 0"), 1);
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return count("SELECT COUNT(*) FROM pending_changes") == 0;
      },
      "the push once the server takes it");
  EXPECT_EQ(proxy->refused(), 2);
  auto flags = admin->flags("INBOX")[uid];
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Flagged"), 1);
  EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + thread + "'"), 1);
}

// A folder renamed on the server is the same mail under a new name: it keeps every message and
// nothing is downloaded again.
TEST_F(FaultTest, AFolderRenamedOnTheServerKeepsItsMailWithoutADownload) {
  startWithProxy();
  admin->create("Projects");
  for (int i = 0; i < 3; ++i) admin->append("Projects", message(fmt::format("p{}@x", i), "Project mail"));
  startSync(shortTimers());
  auto rows = column("SELECT rowid FROM messages ORDER BY rowid");
  ASSERT_EQ(rows.size(), 3u);
  auto fetched = bodiesFetched();
  imap::CommandLine line;
  imap::appendText(line, "RENAME ");
  ASSERT_TRUE(imap::appendMailbox(line, "Projects"));
  imap::appendText(line, " ");
  ASSERT_TRUE(imap::appendMailbox(line, "Projects 2026"));
  ASSERT_TRUE(admin->client().execute("RENAME", line));
  syncNow();
  EXPECT_EQ(column("SELECT rowid FROM messages ORDER BY rowid"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE mailbox_id = '" + box("Projects 2026") + "'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailboxes WHERE id = '" + box("Projects") + "'"), 0);
  EXPECT_EQ(bodiesFetched(), fetched) << "the renamed folder's mail was downloaded again";
}

long peakKilobytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A message over the size limit (40 MB) and one whose Message-ID alone is larger than a header
// fetch may bring are each dealt with once: the rest of the folder syncs, the session never ends
// over them, later full passes fetch neither again, and the engine never holds the large one.
TEST_F(FaultTest, OversizedMessagesAndHugeMessageIdsDoNotStopTheFolder) {
  startWithProxy();
  admin->append("INBOX", message("before@x", "Before"));
  {
    std::string path = (dir.path / "huge.eml").string();
    std::ofstream f(path, std::ios::binary);
    f << message("huge@x", "Huge", "Bob <bob@example.com>", "", "");
    std::string line(998, 'A');
    line += "\r\n";
    for (std::size_t written = 0; written < 40u * 1024 * 1024; written += line.size()) f << line;
    f.close();
    std::string cmd = fmt::format("doveadm -c '{}' save -u alice -m INBOX < '{}'", dovecot->configFile(), path);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(path);
  }
  std::string longId(200 * 1024, 'i');
  admin->append("INBOX", message(longId + "@x", "Long id"));
  admin->append("INBOX", message("after@x", "After"));
  long before = peakKilobytes();

  auto config = shortTimers();
  config.fullPass = 0ms;
  startSync(config);
  syncNow();
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id IN ('before@x', 'after@x')"), 2);
  EXPECT_EQ(column("SELECT reason FROM skipped_messages"), std::vector<std::string>{"too large"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE length(header_id) > 200000"), 1);  // stored once
  auto fetched = bodiesFetched();
  EXPECT_EQ(fetched, 3u);
  syncNow();
  EXPECT_EQ(bodiesFetched(), fetched) << "a full pass fetched again";
  EXPECT_LT(peakKilobytes() - before, 20 * 1024) << "peak memory grew with the large message";
}

// A fetch that goes over a safety limit closes the connection. The messages of that batch are
// fetched one at a time in the next session, and the one that overruns alone is remembered as
// skipped, so it can neither stop the account nor be fetched on every pass.
TEST_F(FaultTest, AFetchOverTheLimitsIsRetriedAloneAndTheCulpritSkipped) {
  startWithProxy();
  for (const char* id : {"a@x", "b@x", "c@x"}) admin->append("INBOX", padded(id, 60000));
  std::uint32_t big = admin->append("INBOX", padded("big@x", 120000));
  admin->append("INBOX", message("small@x", "Small"));
  auto config = shortTimers();
  config.importLimits.body = {100000, 150000, 50};
  config.fullPass = 0ms;
  startSync(config);
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(column("SELECT uid || ' ' || reason FROM skipped_messages"),
            std::vector<std::string>{fmt::format("{} too large", big)});
  auto errors = seenErrors();
  EXPECT_FALSE(errors.empty());
  for (const auto& e : errors) EXPECT_NE(e.find("message exceeds the local safety limit"), std::string::npos) << e;
  auto fetched = bodiesFetched();
  auto failures = errors.size();
  syncNow();
  EXPECT_EQ(bodiesFetched(), fetched);
  EXPECT_EQ(seenErrors().size(), failures);
}

}  // namespace
