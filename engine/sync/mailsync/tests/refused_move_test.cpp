// Changes the server refuses. A move given up, at its fifth refusal or at once because the
// destination folder is gone, is told by the account in the same pass, naming the conversation
// and what the server said, and the conversation is listed where the server keeps it; at no
// moment is it listed in no folder. A refusal that passes lets the move land without a word.
// On a quiet account, where the server has nothing to say for minutes, a refused change is sent
// again within seconds all the same, later each time it is refused again, and within seconds
// again once a push has gone through.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* kServerBug = "NO [SERVERBUG] Internal error occurred. Refer to server log for more information.";
const char* kSubject = "Quarterly figures";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RefusedMove : public SyncTest {
 public:
  using SyncTest::admin;  // the cases below change the server between the move and its push
  using SyncTest::dir;
  using SyncTest::syncer;

  // Dovecot behind the fault proxy, an Archive folder and the conversation to move in the INBOX,
  // watched at every signal of the job from the start.
  void start(const std::string& capability = "") { start(capability, shortTimers()); }
  void start(const std::string& capability, SyncerConfig config) {
    startServer(capability);
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
    admin->create("Archive");
    admin->append("INBOX", message("q1@x", kSubject));
    admin->append("INBOX", message("other@x", "Lunch on Friday"));
    onSignal = [this] {
      look();
      { std::lock_guard lock(passMu); }  // a phone between its check and its wait is not missed
      passEnded.notify_all();
    };
    startSync(config);
    auto id = threadOf("q1@x");
    ASSERT_FALSE(id.empty());
    std::lock_guard lock(lookMu);  // the job's task looks at it from now on
    thread = id;
  }

  // The job's task stops looking before the syncer goes.
  void TearDown() override {
    {
      std::lock_guard lock(lookMu);
      thread.clear();
    }
    phone = {};
    SyncTest::TearDown();
  }

  // The folders the conversation is listed in, by mailbox id.
  std::vector<std::string> listing() {
    return column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread + "' ORDER BY mailbox_id");
  }

  // Another mail client of the user, busy all along: it reads, stars and unstars the other
  // conversation, and new mail arrives at every fourth of its actions. It acts again as soon as
  // the job has ended a pass since its last action, as busy as the engine keeps up with.
  // Returns once its first message has arrived.
  void busyPhone() {
    std::latch busy(1);
    phone = std::jthread([this, &busy, port = dovecot->plainPort()](std::stop_token stop) {
      Admin other(port);
      std::uint32_t lunch = other.uids("INBOX").back();
      for (int i = 0; !stop.stop_requested(); ++i) {
        auto passes = syncer->cycles();
        other.store("INBOX", lunch, i % 2 ? "-FLAGS" : "+FLAGS", i % 4 < 2 ? "\\Seen" : "\\Flagged");
        if (i % 4 == 0) {
          other.append("INBOX", message(fmt::format("arrived{}@x", i), fmt::format("Arrived {}", i)));
          if (++arrived == 1) busy.count_down();
        }
        std::unique_lock lock(passMu);
        passEnded.wait(lock, stop, [&] { return syncer->cycles() != passes; });
      }
    });
    busy.wait();
  }

  // The Message-IDs the server holds in a folder.
  std::set<std::string> idsIn(const std::string& folder) {
    std::set<std::string> out;
    admin->select(folder);
    auto fetched = admin->client().uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    EXPECT_TRUE(fetched);
    if (!fetched) return out;
    for (const auto& m : *fetched) {
      std::string header = m.sections.empty() ? "" : m.sections.front().bytes;
      auto lt = header.find('<'), gt = header.find('>');
      if (lt != std::string::npos && gt != std::string::npos) out.insert(header.substr(lt + 1, gt - lt - 1));
    }
    return out;
  }

  SyncProgress shown() { return syncer->Progress(kAccount).value_or(SyncProgress{}); }

  // What the account shows once the phone has stopped and the mail it sent is in: a pass that
  // imports mail shows how far it got for that moment instead.
  SyncProgress shownAtRest() {
    phone = {};
    SyncProgress p;
    waitFor(
        [&] {
          p = shown();
          return p.state != "importing";
        },
        "the import of the phone's last mail");
    return p;
  }

  // What the user could see at this moment: the conversation is always listed somewhere, and
  // once its change is given up the pass that follows never ends with the account saying "done".
  void look() {
    std::lock_guard lock(lookMu);
    if (thread.empty()) return;
    if (listing().empty()) unlisted = true;
    if (!changed) return;
    if (!leftQueueAt && count("SELECT COUNT(*) FROM pending_changes") == 0) leftQueueAt = syncer->cycles();
    // Passes count as they end, before the account shows what the pass found.
    if (leftQueueAt && syncer->cycles() > *leftQueueAt && shown().state == "done") quietAfterGivingUp = true;
  }

  // Moves the conversation to the archive, with `meanwhile` done after the move and before its
  // push (which waits for the account's mail-write lock).
  void archive(const std::function<void()>& meanwhile = [] {}) {
    {
      std::lock_guard noPush(syncer->mailWrite(kAccount));
      ASSERT_TRUE(dir.store->Move(thread, "archive"));
      changed = true;
      meanwhile();
    }
    syncer->Wake(kAccount);
  }

  // Wakes the job until the change is done or given up.
  void waitForThePush() {
    waitFor(
        [&] {
          look();
          syncer->Wake(kAccount);
          return count("SELECT COUNT(*) FROM pending_changes") == 0 && syncer->cycles() > 0;
        },
        "the change to be done or given up");
    syncNow();  // the pass after the push has ended and shown what it shows
  }

  std::unique_ptr<FaultProxy> proxy;
  std::mutex passMu;
  std::condition_variable_any passEnded;  // told at every signal of the job, pass ends included
  std::jthread phone;
  std::atomic<int> arrived{0};
  std::string thread;
  std::atomic<bool> changed{false};
  std::mutex lookMu;
  std::optional<std::uint64_t> leftQueueAt;  // the passes ended when the change left the queue
  std::atomic<bool> unlisted{false}, quietAfterGivingUp{false};
};

struct GivenUp {
  const char* name;
  std::function<void(RefusedMove&)> meanwhile;  // between the move and its push
  std::function<void(RefusedMove&)> whileSent;  // when set: after the first UID MOVE is sent, before the server sees it
  const char* said;                             // what the account must quote of the server's answer
  const char* why;                              // the reason the account gives
  // UID MOVEs sent before the move was given up, where the case fixes it: a pass that begins
  // before the push may find the deleted folder first.
  std::optional<std::size_t> moveCommands;
};

void PrintTo(const GivenUp& c, std::ostream* out) { *out << c.name; }

class GivenUpMove : public RefusedMove, public ::testing::WithParamInterface<GivenUp> {};

// On an account another client keeps busy, the account says so in the pass of the push that
// gave the move up, names the conversation and what the server said, and the conversation is
// listed in the INBOX again, where the server keeps it.
TEST_P(GivenUpMove, IsToldAtOnceAndTheConversationListedWhereTheServerKeepsIt) {
  const auto& c = GetParam();
  start();
  busyPhone();
  std::jthread sent;
  std::optional<std::uint64_t> sentAt;  // the passes ended when the first UID MOVE went out
  if (c.whileSent) {
    proxy->hold("UID MOVE");
    sent = std::jthread([&](std::stop_token stop) {
      if (!proxy->waitUntilHolding(stop)) return;
      sentAt = syncer->cycles();
      c.whileSent(*this);
      proxy->release();
    });
  }
  archive([&] { c.meanwhile(*this); });
  waitForThePush();
  sent = {};

  auto p = shownAtRest();
  EXPECT_EQ(p.state, "error");
  EXPECT_THAT(p.error, HasSubstr(fmt::format("“{}” was not moved to the archive", kSubject)));
  EXPECT_THAT(p.error, HasSubstr(c.why));
  EXPECT_THAT(p.error, HasSubstr(c.said));
  EXPECT_THAT(p.error, HasSubstr("The conversation stays in Inbox, where the server keeps it."));
  EXPECT_EQ(listing(), std::vector<std::string>{box("INBOX")});
  EXPECT_EQ(idsIn("INBOX").count("q1@x"), 1u);
  // Given up in the push that sent it, not after a later pass.
  if (c.whileSent) EXPECT_EQ(leftQueueAt, sentAt);
  if (c.moveCommands) EXPECT_EQ(occurrences(proxy->clientLog(), " UID MOVE "), *c.moveCommands);
  EXPECT_FALSE(unlisted) << "the conversation was listed in no folder";
  EXPECT_FALSE(quietAfterGivingUp) << "a pass after the move was given up ended without telling it";
}

INSTANTIATE_TEST_SUITE_P(
    Moves, GivenUpMove,
    ::testing::Values(GivenUp{"RefusedAtEveryTry", [](RefusedMove& t) { t.proxy->refuse("UID MOVE", 1000, kServerBug); },
                              {}, "“[SERVERBUG] Internal error occurred", "the server refused it at every try", 5},
                      GivenUp{"DestinationDeletedBeforeThePush", [](RefusedMove&) {},
                              [](RefusedMove& t) { t.admin->remove("Archive"); }, "[TRYCREATE]",
                              "the archive folder no longer exists on the server", 1},
                      GivenUp{"DestinationDeletedAfterAFirstRefusal",
                              [](RefusedMove& t) {
                                t.proxy->refuse("UID MOVE", 1, kServerBug);
                                t.admin->remove("Archive");
                              },
                              {}, "", "the archive folder no longer exists on the server", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct Passing {
  const char* name;
  std::function<void(FaultProxy&)> arm;
};

void PrintTo(const Passing& c, std::ostream* out) { *out << c.name; }

class PassingRefusal : public RefusedMove, public ::testing::WithParamInterface<Passing> {};

// A refusal that passes is tried again and the move lands, on an account another client keeps
// busy; the account never names the conversation in an error, and the mail that arrived meanwhile
// is all listed.
TEST_P(PassingRefusal, LetsTheMoveLandWithoutAWord) {
  start();
  busyPhone();
  archive([&] { GetParam().arm(*proxy); });
  waitForThePush();
  phone = {};
  syncNow();
  EXPECT_EQ(idsIn("Archive"), std::set<std::string>{"q1@x"});
  EXPECT_EQ(idsIn("INBOX").count("q1@x"), 0u);
  EXPECT_EQ(listing(), std::vector<std::string>{box("Archive")});
  EXPECT_THAT(shown().error, Not(HasSubstr(kSubject)));
  for (const auto& e : seenErrors()) EXPECT_THAT(e, Not(HasSubstr(kSubject)));
  EXPECT_FALSE(unlisted) << "the conversation was listed in no folder";
  EXPECT_GT(arrived, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id LIKE '%/arrived%'"), arrived.load());
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PassingRefusal,
    ::testing::Values(Passing{"ServerBugOnce", [](FaultProxy& p) { p.refuse("UID MOVE", 1, kServerBug); }},
                      Passing{"InUseTwice",
                              [](FaultProxy& p) { p.refuse("UID MOVE", 2, "NO [INUSE] Mailbox is locked, try later"); }},
                      Passing{"RefusedAtFourTries", [](FaultProxy& p) { p.refuse("UID MOVE", 4, "NO [CANNOT] not now"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A flag change given up is told the same way, and the conversation shows the server's flags again.
TEST_F(RefusedMove, AStarRefusedAtEveryTryIsToldWithTheConversation) {
  start();
  busyPhone();
  proxy->refuse("UID STORE", 1000, kServerBug);
  ASSERT_TRUE(dir.store->SetFlags(thread, std::nullopt, true));
  changed = true;
  waitForThePush();
  auto p = shownAtRest();
  EXPECT_EQ(p.state, "error");
  EXPECT_THAT(p.error, HasSubstr(fmt::format("“{}” was not starred: the server refused it at every try and said "
                                             "“[SERVERBUG] Internal error occurred",
                                             kSubject)));
  EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + thread + "'"), 0);
  EXPECT_EQ(occurrences(proxy->clientLog(), " UID STORE "), 5u);
  EXPECT_FALSE(quietAfterGivingUp) << "a pass after the star was given up ended without telling it";
}

// What the account tells of a move given up stays until the user acts again: a change the user
// made before the account told it, still being tried, is no new action.
TEST_F(RefusedMove, AGivenUpMoveIsToldUntilTheUserActsAgain) {
  start();
  std::string lunch = threadOf("other@x");
  proxy->refuse("UID STORE", 3, "NO [CANNOT] not now");
  archive([&] {
    admin->remove("Archive");
    ASSERT_TRUE(dir.store->SetFlags(lunch, std::nullopt, true));
  });
  waitForThePush();
  EXPECT_EQ(proxy->refused(), 3);
  EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + lunch + "'"), 1);
  EXPECT_THAT(shown().error, HasSubstr(fmt::format("“{}” was not moved to the archive", kSubject)));
  EXPECT_FALSE(quietAfterGivingUp) << "the account stopped telling it while nothing new was asked";

  ASSERT_TRUE(dir.store->SetFlags(lunch, std::nullopt, false));
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return shown().state == "done";
      },
      "the account to be clear after the user's next change");
  EXPECT_EQ(shown().error, "");
}

// Without MOVE the originals are marked \Deleted before their expunge; when the server refuses
// the expunge they must lose that mark again, or other mail clients hide them and the next
// expunge by anyone deletes them. The engine's second try, held at its copy, shows the server as
// the refusal left it.
TEST_F(RefusedMove, ARefusedExpungeTakesTheDeletedMarkOffTheOriginals) {
  start(kWithoutMove);
  std::uint32_t original = admin->uids("INBOX").front();
  proxy->refuse("UID EXPUNGE", 1, "NO [CANNOT] expunge refused by the test");
  proxy->hold("UID COPY", 1);
  archive();
  std::atomic<bool> held{false};
  std::map<std::uint32_t, std::vector<std::string>> inbox;
  std::vector<std::uint32_t> archived;
  std::jthread looker([&](std::stop_token stop) {
    if (!proxy->waitUntilHolding(stop)) return;
    held = true;
    inbox = admin->flags("INBOX");
    archived = admin->uids("Archive");
    proxy->release();
  });
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return held && count("SELECT COUNT(*) FROM pending_changes") == 0;
      },
      "the refused move to be tried again and land");
  looker.join();
  ASSERT_EQ(proxy->refused(), 1);
  ASSERT_TRUE(inbox.count(original));
  auto flags = inbox[original];
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Deleted"), 0) << "the original kept its \\Deleted mark";
  EXPECT_TRUE(archived.empty()) << "the copy of the refused move stayed in the archive";
  // The engine's second try carried the move out.
  EXPECT_EQ(admin->uids("Archive").size(), 1u);
  EXPECT_EQ(admin->uids("INBOX").size(), 1u);
  EXPECT_FALSE(unlisted) << "the conversation was listed in no folder";
}

// ---- a quiet account: no other client, no new mail ----

// The timers of a real account, with an IDLE longer than the test runs: only the engine's own
// retry can send a refused change again, as on an account where nothing happens for minutes.
SyncerConfig quietTimers() {
  SyncerConfig c;
  c.timeouts.idle = std::chrono::hours(1);
  c.timeouts.poll = std::chrono::hours(1);
  return c;
}

struct QuietChange {
  const char* name;
  const char* command;                       // what the proxy refuses
  std::function<void(RefusedMove&)> make;    // the user's change
  std::function<bool(RefusedMove&)> landed;  // whether the server carries it out
  const char* told;                          // what the account says once it is given up
};

void PrintTo(const QuietChange& c, std::ostream* out) { *out << c.name; }

bool flaggedOnServer(RefusedMove& t, const char* flag) {
  auto inbox = t.admin->flags("INBOX");
  auto uid = t.admin->uids("INBOX").front();  // the conversation's message came first
  auto& flags = inbox[uid];
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const QuietChange kQuietChanges[] = {
    {"Move", "UID MOVE", [](RefusedMove& t) { t.archive(); },
     [](RefusedMove& t) { return t.idsIn("Archive").count("q1@x") == 1; }, "was not moved to the archive"},
    {"Star", "UID STORE",
     [](RefusedMove& t) {
       ASSERT_TRUE(t.dir.store->SetFlags(t.thread, std::nullopt, true));
       t.changed = true;
       t.syncer->Wake(kAccount);
     },
     [](RefusedMove& t) { return flaggedOnServer(t, "\\Flagged"); }, "was not starred"},
    {"ReadMark", "UID STORE",
     [](RefusedMove& t) {
       ASSERT_TRUE(t.dir.store->SetFlags(t.thread, false, std::nullopt));
       t.changed = true;
       t.syncer->Wake(kAccount);
     },
     [](RefusedMove& t) { return flaggedOnServer(t, "\\Seen"); }, "was not marked as read"},
};

class QuietAccount : public RefusedMove, public ::testing::WithParamInterface<QuietChange> {
 protected:
  // Makes the change and gives how long until `done` held, waking the job only with the change
  // itself, as the user's action does.
  std::chrono::steady_clock::duration timeUntil(const std::function<bool()>& done, const char* what) {
    auto made = std::chrono::steady_clock::now();
    GetParam().make(*this);
    waitFor(done, what);
    return std::chrono::steady_clock::now() - made;
  }
};

// Refused once, the change is sent again within seconds although the server says nothing.
TEST_P(QuietAccount, ARefusalThatPassesLandsWithinSeconds) {
  start("", quietTimers());
  proxy->refuse(GetParam().command, 1, kServerBug);
  auto took = timeUntil([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the change to land");
  EXPECT_LE(took, 10s) << "the refused change waited for the server to speak";
  EXPECT_EQ(proxy->refused(), 1);
  EXPECT_TRUE(GetParam().landed(*this));
  EXPECT_THAT(shown().error, Not(HasSubstr(kSubject)));
}

// Refused at every try, the change is given up and told within a minute although the server
// says nothing.
TEST_P(QuietAccount, ARefusalForGoodIsToldWithinAMinute) {
  start("", quietTimers());
  proxy->refuse(GetParam().command, 1000, kServerBug);
  auto took = timeUntil([&] { return shown().error.find(GetParam().told) != std::string::npos; },
                        "the change to be given up and told");
  EXPECT_LE(took, 60s) << "the refused change waited for the server to speak";
  EXPECT_EQ(proxy->refused(), 5);
  EXPECT_THAT(shown().error, HasSubstr(kSubject));
  EXPECT_FALSE(GetParam().landed(*this));
}

INSTANTIATE_TEST_SUITE_P(Changes, QuietAccount, ::testing::ValuesIn(kQuietChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// A change refused again and again is sent again later each time, so a folder locked for a few
// seconds does not use up its tries within them; once a push goes through, the waits start over,
// so a change refused later in the session is sent again within seconds, not after the longest
// wait the first one reached.
TEST_F(RefusedMove, RefusalsInARowWaitLongerEachTimeAndALaterOneStartsOver) {
  auto config = quietTimers();
  config.firstRetry = 500ms;
  start("", config);
  proxy->refuse("UID STORE", 4, kServerBug);  // the star lands at its fifth and last try
  ASSERT_TRUE(dir.store->SetFlags(thread, std::nullopt, true));
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the star to land");
  EXPECT_TRUE(flaggedOnServer(*this, "\\Flagged"));
  auto star = proxy->refusedAt();
  ASSERT_EQ(star.size(), 4u);
  // The proxy sees a try a little after it was sent, so a gap can look shorter than the wait
  // before it by as much: a quarter of each wait is left for that.
  auto wait = config.firstRetry;
  for (std::size_t i = 1; i < star.size(); ++i, wait *= 2)
    EXPECT_GE(star[i] - star[i - 1], wait * 3 / 4) << "the wait before try " << i + 1 << " did not double";

  proxy->refuse("UID STORE", 2, kServerBug);
  ASSERT_TRUE(dir.store->SetFlags(thread, false, std::nullopt));
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the read mark to land");
  EXPECT_TRUE(flaggedOnServer(*this, "\\Seen"));
  auto both = proxy->refusedAt();
  ASSERT_EQ(both.size(), 6u);
  // The star's last wait was 4 s, and the next would have been 8 s.
  EXPECT_LT(both[5] - both[4], wait) << "the read mark waited as long as the star had at the end";
}

}  // namespace
