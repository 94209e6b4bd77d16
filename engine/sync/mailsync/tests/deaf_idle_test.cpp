// Servers whose IDLE stays silent: they accept it and then tell nothing of new mail. New mail in
// the INBOX must still be listed soon, and a server whose IDLE does tell must, once it has shown
// so, be asked no more often than before; only timely word of new mail earns it that trust.
// Looking while the IDLE is on trial stays a look now and then, and what a look finds counts as
// the server's word.
#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "sync/mailsync/idle_hearing.hpp"
#include "sync/mailsync/server_judgement.hpp"

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class IdleHearing : public SyncTest {
 protected:
  // Dovecot behind the proxy; `deaf` keeps what the server says during IDLE from the account.
  void start(bool deaf, SyncerConfig config) {
    startServer();
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    proxy->deafIdle(deaf);
    accountPort = proxy->port();
    admin->append("INBOX", message("first@x", "First"));
    startSync(config);
  }

  // How often `what` occurs in what the account sent from `from` on.
  std::size_t sent(const std::string& what, std::size_t from = 0) {
    std::string log = proxy->clientLog().substr(from);
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // Waits until the account has sent IDLE and is waiting in it.
  void waitUntilIdling() {
    waitFor(
        [&] {
          auto log = proxy->clientLog();
          return log.ends_with(" IDLE\r\n");
        },
        "the account to idle");
  }

  std::int64_t listed(const std::string& id) {
    return count("SELECT COUNT(*) FROM messages WHERE id = '" + box(id) + "'");
  }

  void tellThreeTimes();

  std::unique_ptr<FaultProxy> proxy;
};

// An IDLE longer than the test runs: only what the account does of its own accord lists the mail.
SyncerConfig longIdle(std::chrono::milliseconds trialLook) {
  SyncerConfig c;
  c.timeouts.idle = 1h;
  c.timeouts.poll = 1h;
  c.timeouts.idleTrialLook = trialLook;
  return c;
}

// Mail the IDLE tells of at once, each delivered while the account idles: three in a row earn
// the IDLE the account's trust. Every look while on trial is a few seconds away, so Dovecot's
// word always comes first.
void IdleHearing::tellThreeTimes() {
  for (int i = 0; i < 3; ++i) {
    waitUntilIdling();
    auto id = fmt::format("told{}@x", i);
    admin->append("INBOX", message(id, "Told"));
    waitFor([&] { return listed(id) == 1; }, "the mail the IDLE told of");
  }
}

// No wake and an IDLE of an hour: only the looks of an IDLE on trial can list the mail, the
// first message as well as the later ones; whether the server tells of it late, at the NOOP of
// the look, or only counts it when asked for STATUS.
TEST_F(IdleHearing, NewMailOnAServerWhoseIdleNeverTellsIsListedWhileIdling) {
  for (bool quietNoop : {false, true}) {
    SCOPED_TRACE(quietNoop ? "nor the NOOP" : "told at the NOOP");
    startOver();
    start(true, longIdle(500ms));
    proxy->quietNoop(quietNoop);
    for (const char* id : {"untold@x", "later@x"}) {
      waitUntilIdling();
      admin->append("INBOX", message(id, "Untold"));
      waitFor([&] { return listed(id) == 1; }, "the mail the IDLE never told of");
    }
  }
}

// Mail another client deletes while the account idles, on a server that tells of it neither in
// IDLE nor at the NOOP, leaves the list at the next look: the INBOX holds fewer messages.
TEST_F(IdleHearing, MailThatGoesUntoldLeavesTheListWhileIdling) {
  start(true, longIdle(500ms));
  proxy->quietNoop(true);
  waitUntilIdling();
  admin->expunge("INBOX", admin->uids("INBOX").front());
  waitFor([&] { return listed("first@x") == 0; }, "the deleted mail to leave the list");
}

// A server whose IDLE tells of new mail earns the quiet of one look per IDLE span: on trial,
// each 7 s span would hold two more looks.
TEST_F(IdleHearing, AServerWhoseIdleTellsIsAskedOncePerSpan) {
  auto config = longIdle(3s);
  config.timeouts.idle = 7s;
  start(false, config);
  tellThreeTimes();
  waitUntilIdling();
  auto from = proxy->clientLog().size();
  auto passes = syncer->cycles();
  waitFor([&] { return syncer->cycles() >= passes + 2; }, "two IDLEs to run their span");
  EXPECT_LE(sent(" NOOP\r\n", from), 2u) << "the account looked at the INBOX while its IDLE told all";
  EXPECT_EQ(listed("first@x"), 1);
}

// A trusted IDLE that falls silent is found out by the look after a wake, and is on trial again:
// the next mail is listed while the account idles. So it is when the NOOP falls silent with it
// and only a STATUS counts the new mail.
TEST_F(IdleHearing, ATrustedIdleThatFallsSilentIsOnTrialAgain) {
  for (bool quietNoop : {false, true}) {
    SCOPED_TRACE(quietNoop ? "and the NOOP" : "the IDLE alone");
    startOver();
    start(false, longIdle(3s));
    tellThreeTimes();
    proxy->deafIdle(true);
    proxy->quietNoop(quietNoop);
    waitUntilIdling();
    admin->append("INBOX", message("untold@x", "Untold"));
    syncer->Wake(kAccount);
    waitFor([&] { return listed("untold@x") == 1; }, "the mail found at the wake");

    waitUntilIdling();
    admin->append("INBOX", message("later@x", "Later"));
    waitFor([&] { return listed("later@x") == 1; }, "the mail the IDLE never told of");
  }
}

// With the shipped timers, mail on a server whose IDLE never tells waits about one trial period:
// twice that is room enough for a busy computer, and far less than the IDLE's span.
TEST_F(IdleHearing, WithTheShippedTimersUntoldMailIsListedWithinAboutOneTrialPeriod) {
  const SyncerConfig shipped{};
  start(true, shipped);
  waitUntilIdling();
  auto delivered = std::chrono::steady_clock::now();
  admin->append("INBOX", message("untold@x", "Untold"));
  waitFor([&] { return listed("untold@x") == 1; }, "the mail the IDLE never told of");
  EXPECT_LE(std::chrono::steady_clock::now() - delivered, 2 * shipped.timeouts.idleTrialLook);
  EXPECT_LT(2 * shipped.timeouts.idleTrialLook, shipped.timeouts.idle) << "the end of the IDLE would list it as soon";
}

// A quiet account whose IDLE is on trial looks at the INBOX once per trial period, and a look that
// finds nothing starts the period over: no mail comes, so NOOP is sent only by the looks and by
// the one look that follows an IDLE that ran its span. A busy computer can only make looks later,
// never more.
TEST_F(IdleHearing, AQuietAccountOnTrialLooksOncePerTrialPeriod) {
  auto config = longIdle(250ms);
  config.timeouts.idle = 2s;
  start(false, config);
  waitUntilIdling();
  auto from = proxy->clientLog().size();
  auto passes = syncer->cycles();
  // From an IDLE under way to the end of the second pass after it: at most two spans. An account
  // that looks again and again may never end a span, so the wait ends as soon as it is over the bound.
  const std::size_t perSpan = config.timeouts.idle / config.timeouts.idleTrialLook + 1;
  waitFor([&] { return syncer->cycles() >= passes + 2 || sent(" NOOP\r\n", from) > 2 * perSpan; },
          "two IDLEs to run their span");
  EXPECT_LE(sent(" NOOP\r\n", from), 2 * perSpan) << "the account looked again and again";
}

// Word that must not earn an IDLE the account's trust: new mail told in time only twice (a server
// that tells once a minute wins against the looks now and then), or flags told in time as often
// as new mail would earn it. From then on the IDLE tells only late, at the next command: the next
// mail is still found by a look while the account idles.
TEST_F(IdleHearing, WordThatDoesNotEarnTrustLeavesTheIdleOnTrial) {
  struct Case {
    const char* what;
    std::function<void()> tell;
  };
  const Case cases[] = {
      {"new mail told in time twice",
       [&] {
         for (int i = 0; i < 2; ++i) {
           waitUntilIdling();
           auto id = fmt::format("told{}@x", i);
           admin->append("INBOX", message(id, "Told"));
           waitFor([&] { return listed(id) == 1; }, "the mail the IDLE told of");
         }
       }},
      {"a flag told in time, as often as new mail earns trust",
       [&] {
         auto uid = admin->uids("INBOX").front();
         auto starred = "SELECT starred FROM threads WHERE id = '" + threadOf("first@x") + "'";
         for (int i = 0; i < mailsync::IdleHearing::kToldToTrust; ++i) {
           waitUntilIdling();
           const bool on = i % 2 == 0;
           admin->store("INBOX", uid, on ? "+FLAGS" : "-FLAGS", "\\Flagged");
           waitFor([&] { return count(starred) == (on ? 1 : 0); }, "the flag the IDLE told of");
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startOver();
    start(false, longIdle(3s));
    c.tell();
    proxy->deafIdle(true);
    waitUntilIdling();
    admin->append("INBOX", message("late@x", "Told late"));
    waitFor([&] { return listed("late@x") == 1; }, "the mail the IDLE told only late");
  }
}

// New mail found by a look of an IDLE on trial starts the next pass at the server's word, as
// news told in IDLE does: a folder that looks changed at every such pass, yet never settles, is
// held back and named.
TEST_F(IdleHearing, APassStartedByWhatALookFoundIsTheServersWord) {
  auto config = longIdle(300ms);
  config.firstRetry = 1h;  // no hold ends while the test runs
  config.longestRetry = 8h;
  start(true, config);
  admin->create("Lists");
  proxy->renumberFolder("Lists");
  auto named = [&] {
    return syncer->Progress(kAccount)->error.find("reports changes in Lists at every look") != std::string::npos;
  };
  for (int i = 0; i < 3 * mailsync::kRestlessPasses && !named(); ++i) {
    waitUntilIdling();
    auto id = fmt::format("found{}@x", i);
    admin->append("INBOX", message(id, "Found"));
    waitFor([&] { return listed(id) == 1; }, "the mail a look found");
  }
  waitFor(named, "the account to name the restless folder");
}

}  // namespace
