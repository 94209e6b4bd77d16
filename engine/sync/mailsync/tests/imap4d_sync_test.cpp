// The sync job against GNU Mailutils' imap4d with an mbox INBOX, mail delivered by appending to
// the file under its dot-lock. Once another mail client of the user has opened the INBOX
// read-write, this server tells nothing of later mail, neither in IDLE nor at a NOOP, while a
// STATUS counts it: the mail must still be listed while the account idles.
#include <chrono>
#include <memory>
#include <string>

#include "imap4d_server.hpp"

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class Imap4dSync : public SyncTest {
 protected:
  // imap4d behind the proxy, which only passes the bytes on and keeps what the account sent.
  void startImap4d() {
    auto server = imap::testing::Imap4dServer::start();
    ASSERT_TRUE(server) << server.error().text();
    imap4d = std::move(*server);
    proxy = std::make_unique<FaultProxy>(imap4d->port());
    accountPort = proxy->port();
    accountUser = imap::testing::Imap4dServer::user();
  }

  void deliver(const std::string& id) {
    auto d = imap4d->deliver(message(id, "Delivered"));
    ASSERT_TRUE(d) << d.error().text();
  }

  void waitUntilIdling() {
    waitFor([&] { return proxy->clientLog().ends_with(" IDLE\r\n"); }, "the account to idle");
  }

  std::int64_t listed(const std::string& id) {
    return count("SELECT COUNT(*) FROM messages WHERE id = '" + box(id) + "'");
  }

  std::unique_ptr<imap::testing::Imap4dServer> imap4d;
  std::unique_ptr<FaultProxy> proxy;
};

// An IDLE of an hour: only the looks of an IDLE on trial can list the mail in time.
TEST_F(Imap4dSync, MailDeliveredAfterAnotherClientsReadWriteSessionIsListedWhileIdling) {
  struct Case {
    const char* what;
    bool expunge;
  };
  for (const Case c : {Case{"a SELECT", false}, Case{"a SELECT and an EXPUNGE", true}}) {
    SCOPED_TRACE(c.what);
    startOver();
    ASSERT_NO_FATAL_FAILURE(startImap4d());
    deliver("first@x");
    SyncerConfig config;
    config.timeouts.idle = 1h;
    config.timeouts.poll = 1h;
    config.timeouts.idleTrialLook = 500ms;
    startSync(config);
    waitFor([&] { return listed("first@x") == 1; }, "the first mail");

    waitUntilIdling();
    {
      Admin other(imap4d->port(), imap::testing::Imap4dServer::user(), imap::testing::Imap4dServer::password());
      other.select("INBOX");
      if (c.expunge) other.expungeMarked("INBOX");
      other.logout();
    }
    deliver("later@x");
    waitFor([&] { return listed("later@x") == 1; }, "the mail delivered after the other client's session");
  }
}

}  // namespace
