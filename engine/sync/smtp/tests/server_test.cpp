// Against a real SMTP server on loopback, started by the test with the throw-away CA.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sync/smtp/client.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::smtp;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// Binary mode keeps the line ends as they were stored. A file that cannot be opened gives an empty
// string, so a missing message shows up as a failed comparison.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a server for a test and reads back what it wrote to its spool. start() has to come before
// dialling, since it sets the port as well as the spool that delivered(), envelope() and
// anyDelivered() look in.
class RealServer : public ::testing::Test {
 protected:
  TempDir dir;
  TestPki pki;
  std::filesystem::path spool;
  std::uint16_t port = 0;
  std::optional<ChildProcess> child;
  int servers = 0;

  void SetUp() override {
    auto made = makeTestPki(dir.path());
    ASSERT_TRUE(made) << made.error().text();
    pki = *made;
  }

  // mode: "plain", "starttls" or "tls"
  void start(const std::string& mode, std::vector<std::string> extra = {}) {
    // A fresh spool per server: each numbers its messages from 1.
    spool = dir.path() / ("spool-" + std::to_string(++servers));
    std::filesystem::create_directory(spool);
    std::vector<std::string> argv{SMTP_TEST_PYTHON, SMTP_TEST_SERVER, "--mode", mode, "--spool", spool.string(),
                                  "--cert", pki.server.certFile, "--key", pki.server.keyFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto started = startListening(argv, 20s);
    ASSERT_TRUE(started) << started.error().text();
    port = started->port;
    // Kept in the fixture so that the server outlives start(); a ChildProcess still held from an
    // earlier call is destroyed first.
    child.emplace(std::move(started->child));
  }

  DialOptions options() {
    DialOptions o;
    o.trust.caFile = pki.caFile;
    o.timeouts.smtpIo = 20s;
    o.timeouts.establish = 20s;
    return o;
  }

  std::string delivered(int n) { return readFile(spool / ("msg-" + std::to_string(n) + ".eml")); }
  std::string envelope(int n) { return readFile(spool / ("msg-" + std::to_string(n) + ".json")); }
  // Needs a start() before it, because is_empty throws for a path that does not exist.
  bool anyDelivered() { return !std::filesystem::is_empty(spool); }
};

// Mixes LF, CRLF and a bare CR, has lines that begin with a dot, one that is a lone dot, and no
// line end at the end.
const char* kMessage =
    "From: Ann <ann@example.com>\n"
    "To: bob@example.com\r\n"
    "Subject: dots\n"
    "\n"
    ".hidden line\n"
    "..two dots\r\n"
    ".\n"
    "bare CR\rlast line without end";

// The same text with CRLF at each line end and one added after the last line. The dots are as
// composed: ".hidden line" travels as "..hidden line", and the server takes the extra dot off
// again.
const char* kDelivered =
    "From: Ann <ann@example.com>\r\n"
    "To: bob@example.com\r\n"
    "Subject: dots\r\n"
    "\r\n"
    ".hidden line\r\n"
    "..two dots\r\n"
    ".\r\n"
    "bare CR\r\nlast line without end\r\n";

}  // namespace

TEST_F(RealServer, DeliversTheExactBytesOverEverySecurity) {
  struct Case {
    const char* mode;
    const char* host;
    const char* security;
  } cases[] = {{"tls", "localhost", "tls"},
               {"starttls", "127.0.0.1", "starttls"},
               {"plain", "localhost", "none"},
               {"plain", "127.0.0.1", "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host);
    // Each case gets a server and a spool of its own, which is why the message is number 1 every
    // time.
    start(c.mode);
    auto client = dialSMTP(c.host, port, c.security, "ann@example.com", "secret", nullptr, options());
    ASSERT_TRUE(client) << client.error().text();
    auto sent = client->sendMail("ann@example.com", {"bob@example.com", "carol@example.com"}, kMessage);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(client->quit());
    EXPECT_EQ(delivered(1), kDelivered);
    std::string env = envelope(1);
    EXPECT_NE(env.find("\"from\": \"ann@example.com\""), std::string::npos) << env;
    EXPECT_NE(env.find("\"to\": [\"bob@example.com\", \"carol@example.com\"]"), std::string::npos) << env;
    EXPECT_NE(env.find("\"login\": \"ann@example.com\""), std::string::npos) << env;
    // Ends this server before the next case starts another.
    child.reset();
  }
}

TEST_F(RealServer, UsesLoginWhenPlainIsNotOffered) {
  // With PLAIN excluded only LOGIN is left, and the login in the envelope shows that the sign-in
  // took place rather than being passed over.
  start("tls", {"--exclude", "PLAIN"});
  auto client = dialSMTP("localhost", port, "tls", "ann@example.com", "secret", nullptr, options());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->authMechanisms(), std::vector<std::string>{"LOGIN"});
  ASSERT_TRUE(client->sendMail("ann@example.com", {"bob@example.com"}, "Subject: hi\n\nhello\n"));
  EXPECT_NE(envelope(1).find("\"login\": \"ann@example.com\""), std::string::npos);
}

// dialSMTP turns the refusal into a fixed sentence marked kProblem, while Client::authenticate
// keeps the server's code and text in the error, where smtpReplyOf finds them.
TEST_F(RealServer, AWrongPasswordIsRefusedWithTheServersReply) {
  start("starttls");
  auto client = dialSMTP("localhost", port, "starttls", "ann@example.com", "wrong", nullptr, options());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "localhost didn't accept the username or password. Reconnect the account and try again.");
  EXPECT_TRUE(client.error().is(kProblem));

  // One level down the server's own answer is kept.
  auto raw = Client::connect("localhost", port, "starttls", options());
  ASSERT_TRUE(raw) << raw.error().text();
  auto signedIn = raw->authenticate("ann@example.com", "wrong");
  ASSERT_FALSE(signedIn);
  auto reply = smtpReplyOf(signedIn.error());
  ASSERT_TRUE(reply) << signedIn.error().text();
  EXPECT_EQ(reply->code, 535);
  EXPECT_NE(reply->text().find("Authentication credentials invalid"), std::string::npos) << reply->text();
}

// The first recipient is acceptable and the second is not. One refusal fails the whole send, so
// nobody gets the message, and the error holds the reply to the refused address.
TEST_F(RealServer, ARejectedRecipientEndsTheSendWithTheServersReply) {
  start("tls");
  auto client = dialSMTP("localhost", port, "tls", "ann@example.com", "secret", nullptr, options());
  ASSERT_TRUE(client) << client.error().text();
  auto sent = client->sendMail("ann@example.com", {"bob@example.com", "reject-me@example.com"}, "Subject: x\n\ny\n");
  ASSERT_FALSE(sent);
  auto reply = smtpReplyOf(sent.error());
  ASSERT_TRUE(reply) << sent.error().text();
  EXPECT_EQ(reply->code, 550);
  EXPECT_EQ(reply->text(), "5.1.1 <reject-me@example.com>: Recipient address rejected: User unknown");
  EXPECT_FALSE(anyDelivered());
}

// A password was given, so a server without AUTH must not lead to an unauthenticated session.
// dialSMTP words this like a wrong password; the error from authenticate() names the actual
// reason.
TEST_F(RealServer, AuthenticationThatIsNotOfferedIsAnErrorNotASkip) {
  start("plain", {"--no-auth"});
  auto client = dialSMTP("127.0.0.1", port, "none", "ann@example.com", "secret", nullptr, options());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "127.0.0.1 didn't accept the username or password. Reconnect the account and try again.");
  auto raw = Client::connect("127.0.0.1", port, "none", options());
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->offers("AUTH"));
  auto signedIn = raw->authenticate("ann@example.com", "secret");
  ASSERT_FALSE(signedIn);
  EXPECT_EQ(signedIn.error().text(), "the server does not offer authentication");
}

TEST_F(RealServer, CheckingALoginSignsInAndQuits) {
  start("tls");
  EXPECT_TRUE(checkSMTP("localhost", port, "tls", "ann@example.com", "secret", options()));
  // The same server has just accepted the right password, so a refusal here comes from the
  // password alone.
  auto bad = checkSMTP("localhost", port, "tls", "ann@example.com", "nope", options());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kProblem));
}

TEST_F(RealServer, AServerCertificateOutsideTheTrustStoreIsRefused) {
  start("tls");
  auto o = options();
  o.trust.caFile.clear();  // system store: the throw-away CA is not in it
  auto client = dialSMTP("localhost", port, "tls", "ann@example.com", "secret", nullptr, o);
  ASSERT_FALSE(client);
  // Only the fixed start of the sentence is compared; the reason that follows it is left open.
  EXPECT_TRUE(client.error().text().starts_with("Couldn't connect to localhost:" + std::to_string(port)))
      << client.error().text();
  EXPECT_FALSE(anyDelivered());
}
