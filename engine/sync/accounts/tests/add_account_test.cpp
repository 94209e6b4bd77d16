// Adding a password account against real servers: what is kept on success, and that every
// refusal leaves nothing of the account behind.
#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "mail_servers.hpp"
#include "sync/accounts/account_identity.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

// Runs AddAccount against live loopback servers, with the fixture holding the store, keychain and
// callbacks that each syncer here is built on. Members are destroyed in reverse order, so the
// syncer goes first, while the servers and the store it was built on still exist; keep it declared
// last.
class AddAccountTest : public ::testing::Test {
 protected:
  StoreDir dir;
  Counters counters;
  // Shared by the test and the syncer, so a test can order refusals and look at the items written
  // through the same object.
  std::shared_ptr<RefusingKeychain> keychain = std::make_shared<RefusingKeychain>();
  std::unique_ptr<MailServers> servers;
  std::unique_ptr<Syncer> syncer;

  // A fatal assertion here makes gtest skip the test body. The servers must be up before the
  // syncer is made, because config() carries the trust file path that start() fills in.
  void SetUp() override {
    ASSERT_TRUE(dir.store);
    servers = MailServers::start();
    ASSERT_TRUE(servers);
    syncer = makeSyncer(false, servers->config());
  }
  // A test that needs demo mode or shorter timers makes a second syncer with this. It shares the
  // store, keychain and counters with the fixture's own syncer, so the checks on those cover both.
  std::unique_ptr<Syncer> makeSyncer(bool demo, SyncerConfig config) {
    return std::make_unique<Syncer>(*dir.store, keychain, counters.callbacks(), demo, std::move(config));
  }

  // Nothing of any account exists: no password item, no row, no job.
  void expectNothingKept() {
    // `written` keeps a name even after its item is removed. Empty therefore means that no write
    // ever succeeded, which is stricter than finding no item left.
    EXPECT_TRUE(keychain->written.empty());
    auto accounts = dir.store->Accounts();
    ASSERT_TRUE(accounts);
    EXPECT_TRUE(accounts->empty());
    EXPECT_EQ(SyncerProbe::tasks(*syncer), 0u);
  }
};

TEST_F(AddAccountTest, KeepsPasswordRowAndJob) {
  auto added = syncer->AddAccount(servers->form());
  ASSERT_TRUE(added) << added.error().text();
  // Only the prefix of the id is fixed, so later checks compare with added->id.
  EXPECT_EQ(added->id.substr(0, 4), "acc-");
  EXPECT_EQ(added->name, "Alice");
  EXPECT_EQ(added->email, "alice");
  EXPECT_EQ(added->provider, "imap");
  // The store was empty, so the count of stored accounts was 0 and the colour is the first in the
  // list.
  EXPECT_EQ(added->color, std::string(kAccountColors[0]));
  EXPECT_FALSE(added->sync.has_value());

  // The keychain item is named after the account id, which ties the password to its row.
  auto password = keychain->read(kKeychainService, added->id);
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, "secret");

  auto accounts = dir.store->Accounts();
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].id, added->id);
  EXPECT_EQ((*accounts)[0].color, added->color);
  auto settings = dir.store->AccountSettings(added->id);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->username, "alice");
  // The stored settings hold an empty password: the secret is kept in the keychain alone, and
  // credentials() below puts the two together again.
  EXPECT_EQ(settings->password, "");
  EXPECT_EQ(settings->imap.port, servers->imapTlsPort());
  EXPECT_EQ(settings->smtp.security, "tls");

  auto progress = syncer->Progress(added->id);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->state, "importing");
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 1u);

  // The credentials read back are the ones the servers accepted.
  auto creds = syncer->credentials(added->id);
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->secret, "secret");
  EXPECT_EQ(creds->settings.email, "alice");
}

TEST_F(AddAccountTest, ColourFollowsTheNumberOfStoredAccounts) {
  // Six accounts already stored: the seventh gets the first colour again, the eighth the second.
  for (int i = 0; i < 6; ++i) {
    // Written straight to the store, so these rows need no login and start no job. Their colour
    // "x" shows that the choice depends on how many rows there are, not on which colours they use.
    Account a{"acc-stored" + std::to_string(i), "S", "s@example.com", "imap", "x", std::nullopt};
    ASSERT_TRUE(dir.store->CreateAccount(a, AccountSettings{}));
  }
  auto seventh = syncer->AddAccount(servers->form());
  ASSERT_TRUE(seventh) << seventh.error().text();
  EXPECT_EQ(seventh->color, std::string(kAccountColors[0]));
  // The same address on the server under another name is another account (only an exact copy is refused).
  AccountSettings other = servers->form();
  // Both names reach the same Dovecot, so the login succeeds, but the copy check compares the host
  // as text and sees two different servers.
  other.imap.host = "127.0.0.1";
  auto eighth = syncer->AddAccount(other);
  ASSERT_TRUE(eighth) << eighth.error().text();
  EXPECT_EQ(eighth->color, std::string(kAccountColors[1]));
  EXPECT_NE(seventh->id, eighth->id);
  // Each of the two accounts has a job of its own, although they share an address and a mailbox.
  EXPECT_TRUE(syncer->Progress(seventh->id) && syncer->Progress(eighth->id));
}

TEST_F(AddAccountTest, BlankUserNameAndNameFallBackToTheAddress) {
  AccountSettings form = servers->form();
  // Blanks and the tab around the address are cut off first; the user name and the name then fall
  // back to the trimmed "alice", not to the raw text.
  form.email = "  alice\t";
  form.username = "    ";
  form.name = "   ";
  // The plain port begins unencrypted and is upgraded by STARTTLS, so this test also covers a
  // successful login by the second kind of security.
  form.imap = {"127.0.0.1", servers->imapPlainPort(), "starttls"};
  auto added = syncer->AddAccount(form);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->name, "alice");
  EXPECT_EQ(added->email, "alice");
  auto settings = dir.store->AccountSettings(added->id);
  ASSERT_TRUE(settings);
  // The servers know "alice", so the login already needed the trimmed value; this checks that the
  // same value was stored and not the blank input.
  EXPECT_EQ(settings->username, "alice");
  EXPECT_EQ(settings->email, "alice");
  EXPECT_EQ(settings->imap.security, "starttls");
}

TEST_F(AddAccountTest, RefusedLoginsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(AccountSettings&)> change;
    std::string text;
  };
  // Each case spoils a form that would be accepted, and its text tells which check answered. Port
  // 0 counts as a field not filled in, while -1, 65536 and 70000 count as filled in and fail only
  // when that server's turn to connect comes. The exemption for unencrypted connections compares
  // the host exactly, so "LOCALHOST" does not get it, and "ssl" is not a known security word even
  // for localhost.
  const std::vector<Case> cases{
      {"wrong IMAP password", [](AccountSettings& f) { f.password = "wrong"; },
       "localhost didn't accept the username or password. Check them and try again."},
      {"SMTP refuses a user IMAP accepts",
       [](AccountSettings& f) {
         f.username = "carol";
         f.password = imap::testing::DovecotServer::carolPassword();
         f.smtp.host = "127.0.0.1";
       },
       "127.0.0.1 didn't accept the username or password. Check them and try again."},
      {"plain IMAP to another host", [](AccountSettings& f) { f.imap = {"mail.example.com", 143, "none"}; },
       "mail.example.com needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer."},
      {"plain SMTP to another host", [](AccountSettings& f) { f.smtp = {"smtp.example.com", 25, "none"}; },
       "smtp.example.com needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer."},
      {"LOCALHOST in capitals", [](AccountSettings& f) { f.imap = {"LOCALHOST", 143, "none"}; },
       "LOCALHOST needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer."},
      {"unknown security word", [](AccountSettings& f) { f.smtp.security = "ssl"; },
       "localhost needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer."},
      {"empty address", [](AccountSettings& f) { f.email = "   "; },
       "Fill in the email address, the password and both servers."},
      {"IMAP port 0", [](AccountSettings& f) { f.imap.port = 0; },
       "Fill in the email address, the password and both servers."},
      {"SMTP port 0", [](AccountSettings& f) { f.smtp.port = 0; },
       "Fill in the email address, the password and both servers."},
      {"no SMTP host", [](AccountSettings& f) { f.smtp.host = ""; },
       "Fill in the email address, the password and both servers."},
      {"no password", [](AccountSettings& f) { f.password = ""; },
       "Fill in the email address, the password and both servers."},
      // Each server's port is checked where that server is connected to, after its security
      // rule, so an earlier problem is reported as itself.
      {"wrong IMAP password and an impossible SMTP port",
       [](AccountSettings& f) {
         // Two faults at once: the IMAP login comes first, so its refusal is reported and the SMTP
         // port is not reached.
         f.password = "wrong";
         f.smtp.port = 70000;
       },
       "localhost didn't accept the username or password. Check them and try again."},
      {"plain IMAP to another host on an impossible port",
       [](AccountSettings& f) { f.imap = {"mail.example.com", 70000, "none"}; },
       "mail.example.com needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer."},
      {"impossible IMAP port", [](AccountSettings& f) { f.imap.port = 65536; },
       "Couldn't connect to localhost:65536. Check the server name, port and security. (the port must be a number "
       "from 1 to 65535)"},
      {"impossible SMTP port", [](AccountSettings& f) { f.smtp.port = -1; },
       "Couldn't connect to localhost:-1. Check the server name, port and security. (the port must be a number "
       "from 1 to 65535)"},
      {"Google account", [](AccountSettings& f) { f.authType = "google"; },
       "Use Sign in with Google to connect a Google account."},
  };
  for (const auto& c : cases) {
    // A fresh form for each case, so that changes do not add up.
    AccountSettings form = servers->form();
    c.change(form);
    auto added = syncer->AddAccount(form);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().text(), c.text) << c.what;
    EXPECT_TRUE(added.error().is(kProblem)) << c.what;
    // Checked after every case on the same syncer, so a leftover is pinned to the case that caused
    // it.
    expectNothingKept();
  }
}

TEST_F(AddAccountTest, SecondCopyOfAnAccountIsRefusedBeforeAnyLogin) {
  auto first = syncer->AddAccount(servers->form());
  ASSERT_TRUE(first) << first.error().text();
  // Every form below carries a wrong password: a copy is refused before the servers are asked,
  // anything else reaches the login and is refused there.
  struct Case {
    const char* what;
    std::function<void(AccountSettings&)> change;
    std::string text;
  };
  const std::string copy = "This account is already added.";
  // The cases mark out what makes a copy: the trimmed address and the IMAP host, both without
  // regard to case, and the user name with its case. The display name and the SMTP settings do not
  // count, so "Alice" as user name is a new account while "ALICE" as address is not.
  const std::vector<Case> cases{
      {"the same form", [](AccountSettings&) {}, copy},
      {"address and server in capitals",
       [](AccountSettings& f) {
         f.email = "ALICE";
         f.imap.host = "LocalHost";
       },
       copy},
      {"address with spaces and no user name",
       [](AccountSettings& f) {
         f.email = " alice ";
         // An empty user name is replaced by the trimmed address before the comparison, so it
         // equals the stored "alice".
         f.username = "";
       },
       copy},
      {"another name and other SMTP settings",
       [](AccountSettings& f) {
         f.name = "Work";
         // No server is needed on port 1, since the copy is refused before a connection is made.
         f.smtp = {"127.0.0.1", 1, "starttls"};
       },
       copy},
      {"another user name", [](AccountSettings& f) { f.username = "Alice"; },
       "localhost didn't accept the username or password. Check them and try again."},
      {"another IMAP server name", [](AccountSettings& f) { f.imap.host = "127.0.0.1"; },
       "127.0.0.1 didn't accept the username or password. Check them and try again."},
  };
  for (const auto& c : cases) {
    AccountSettings form = servers->form();
    form.password = "wrong";
    c.change(form);
    auto added = syncer->AddAccount(form);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().text(), c.text) << c.what;
    EXPECT_TRUE(added.error().is(kProblem)) << c.what;
  }
  auto accounts = dir.store->Accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 1u);
  // Only the first account's id was ever written, so no refused attempt stored its password even
  // for a moment.
  EXPECT_EQ(keychain->written, std::vector<std::string>{first->id});
}

TEST_F(AddAccountTest, DemoModeRefusesBeforeAnythingElse) {
  auto demo = makeSyncer(true, servers->config());
  // One form is complete and one is blank, and both ask for Google. Outside demo mode they would
  // run into the other refusals, so getting the demo sentence for both shows that this check comes
  // first.
  for (AccountSettings form : {servers->form(), AccountSettings{}}) {
    form.authType = "google";
    auto added = demo->AddAccount(form);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "Demo mode cannot connect real email accounts. Open the desktop app instead.");
  }
  EXPECT_TRUE(keychain->written.empty());
}

TEST_F(AddAccountTest, ServerThatNeverAnswersTheLoginStoppedAnswering) {
  net::testing::ScriptedServer silent([](net::testing::Peer& peer) {
    peer.send("* OK ready\r\n");
    peer.readLine();  // the LOGIN, never answered
    // Holds the connection open, so that the client meets silence and not a hang-up. The 30
    // seconds only bound the wait if the client never closes.
    peer.waitForClose(30s);
  });
  SyncerConfig config = servers->config();
  // Only the login timer is cut, from 20 s to 300 ms; the connection and the greeting keep their
  // usual time, so the login is the step that runs out.
  config.timeouts.login = 300ms;
  auto shortGuard = makeSyncer(false, config);
  AccountSettings form = servers->form();
  // Unencrypted is allowed because the host is this computer, and it spares the scripted server a
  // TLS handshake.
  form.imap = {"127.0.0.1", silent.port(), "none"};
  auto added = shortGuard->AddAccount(form);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "127.0.0.1 stopped answering. Try again later.");
  EXPECT_TRUE(keychain->written.empty());
  // The script ends once the client has dropped the connection, so the join belongs after
  // AddAccount has returned.
  silent.join();
}

TEST_F(AddAccountTest, StartTlsToAPortThatNeverGreetsIsCutShort) {
  // A TLS port waits in silence for the client's handshake while a STARTTLS client waits for
  // the greeting: the silence is cut short. The test servers' ports are none of the well-known
  // TLS ports, so the sentence says only that the server did not answer.
  SyncerConfig config = servers->config();
  config.timeouts.greeting = 500ms;
  auto quickGreeting = makeSyncer(false, config);
  struct Case {
    const char* what;
    std::function<void(AccountSettings&)> change;
    std::string text;
  };
  const std::string imapPort = std::to_string(servers->imapTlsPort());
  const std::string smtpPort = std::to_string(servers->smtpPort());
  // In the SMTP case the IMAP half of the form is still right and is accepted first. Both hosts
  // are localhost, so the port in the sentence is what tells which server stayed silent.
  const std::vector<Case> cases{
      {"IMAP", [](AccountSettings& f) { f.imap.security = "starttls"; },
       "localhost did not answer on port " + imapPort + ". Check the server name and port, or try again later."},
      {"SMTP", [](AccountSettings& f) { f.smtp.security = "starttls"; },
       "localhost did not answer on port " + smtpPort + ". Check the server name and port, or try again later."},
  };
  for (const auto& c : cases) {
    AccountSettings form = servers->form();
    c.change(form);
    auto added = quickGreeting->AddAccount(form);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().text(), c.text) << c.what;
  }
  EXPECT_TRUE(keychain->written.empty());
}

TEST_F(AddAccountTest, KeychainRefusalIsAServerErrorAndKeepsNoRow) {
  // The logins succeed and the keychain write fails. The password is saved before the row is
  // inserted, so there is no row to take back.
  keychain->failWrites = true;
  auto added = syncer->AddAccount(servers->form());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "saving the password to the keychain: keychain write refused");
  // The form was good, so the failure must not be reported as an invalid request.
  EXPECT_FALSE(added.error().is(kRequestInvalid));
  expectNothingKept();
}

TEST_F(AddAccountTest, FailedInsertRemovesThePasswordItem) {
  {
    // The inner block drops this writer before AddAccount has to write to the same store. The
    // trigger aborts inserts into accounts only, so everything before the insert runs as usual.
    auto w = dir.store->writer();
    ASSERT_TRUE(w->exec("CREATE TRIGGER refuse_accounts BEFORE INSERT ON accounts "
                        "BEGIN SELECT RAISE(ABORT, 'accounts are read-only'); END"));
  }
  auto added = syncer->AddAccount(servers->form());
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().text().find("accounts are read-only"), std::string::npos) << added.error().text();
  EXPECT_FALSE(added.error().is(kRequestInvalid));
  // expectNothingKept() does not fit here, because the password was written before the insert
  // failed. One recorded name with no item behind it shows that the item was saved and then
  // removed again.
  ASSERT_EQ(keychain->written.size(), 1u);
  EXPECT_FALSE(keychain->has(keychain->written[0]));
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 0u);
}

}  // namespace
