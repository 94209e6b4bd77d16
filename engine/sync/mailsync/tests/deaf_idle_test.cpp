// Servers whose IDLE stays silent: they accept it and then tell nothing of new mail. New mail in
// the INBOX must still be listed soon, and a server whose IDLE does tell must, once it has shown
// so, be asked no more often than before.
#include <chrono>
#include <string>

#include <fmt/format.h>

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
// first message as well as the later ones.
TEST_F(IdleHearing, NewMailOnAServerWhoseIdleNeverTellsIsListedWhileIdling) {
  start(true, longIdle(500ms));
  for (const char* id : {"untold@x", "later@x"}) {
    waitUntilIdling();
    admin->append("INBOX", message(id, "Untold"));
    waitFor([&] { return listed(id) == 1; }, "the mail the IDLE never told of");
  }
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
// the next mail is listed while the account idles.
TEST_F(IdleHearing, ATrustedIdleThatFallsSilentIsOnTrialAgain) {
  start(false, longIdle(3s));
  tellThreeTimes();
  proxy->deafIdle(true);
  waitUntilIdling();
  admin->append("INBOX", message("untold@x", "Untold"));
  syncer->Wake(kAccount);
  waitFor([&] { return listed("untold@x") == 1; }, "the mail found at the wake");

  waitUntilIdling();
  admin->append("INBOX", message("later@x", "Later"));
  waitFor([&] { return listed("later@x") == 1; }, "the mail the IDLE never told of");
}

}  // namespace
