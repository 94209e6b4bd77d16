// Servers whose IDLE stays silent: they accept it and then tell nothing of new mail. New mail in
// the INBOX must still be listed soon, and a server whose IDLE does tell must be asked no more
// often than before.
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

  std::unique_ptr<FaultProxy> proxy;
};

// An IDLE longer than the test runs: only what the account does of its own accord lists the mail.
SyncerConfig longIdle() {
  SyncerConfig c;
  c.timeouts.idle = 1h;
  c.timeouts.poll = 1h;
  c.timeouts.deafIdleLook = 500ms;
  return c;
}

// The first mail the IDLE kept quiet about is found when the job is woken, and tells the account
// not to trust that IDLE: the next mail is listed while the account idles, with no wake.
TEST_F(IdleHearing, NewMailOnAServerWhoseIdleNeverTellsIsListedWithoutAWake) {
  start(true, longIdle());
  waitUntilIdling();
  admin->append("INBOX", message("untold@x", "Untold"));
  syncer->Wake(kAccount);
  waitFor([&] { return listed("untold@x") == 1; }, "the mail found at the wake");

  waitUntilIdling();
  auto delivered = std::chrono::steady_clock::now();
  admin->append("INBOX", message("later@x", "Later"));
  waitFor([&] { return listed("later@x") == 1; }, "the mail the IDLE never told of");
  EXPECT_LE(std::chrono::steady_clock::now() - delivered, 30s);
}

// A server whose IDLE tells of new mail is not taken for a deaf one: after mail told by the IDLE,
// a wake and IDLEs that run their whole span, each span is still one IDLE with one look at its end.
TEST_F(IdleHearing, AServerWhoseIdleTellsIsNotAskedMoreOften) {
  auto config = longIdle();
  config.timeouts.idle = 2s;
  config.timeouts.deafIdleLook = 100ms;
  start(false, config);
  for (int i = 0; i < 3; ++i) {
    waitUntilIdling();
    admin->append("INBOX", message(fmt::format("told{}@x", i), "Told"));
    waitFor([&] { return listed(fmt::format("told{}@x", i)) == 1; }, "the mail the IDLE told of");
  }
  syncer->Wake(kAccount);
  auto passes = syncer->cycles();
  waitFor([&] { return syncer->cycles() >= passes + 2; }, "a pass after a woken IDLE");
  // Two whole spans with nothing to tell.
  auto from = proxy->clientLog().size();
  passes = syncer->cycles();
  waitFor([&] { return syncer->cycles() >= passes + 2; }, "two IDLEs to run their span");
  EXPECT_LE(sent(" NOOP\r\n", from), 2u) << "the account looked at the INBOX while its IDLE told all";
  EXPECT_EQ(listed("first@x"), 1);
}

}  // namespace
