// Behaviour a real server will not show on demand, played by a scripted fake server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sync/net/sasl.hpp"
#include "sync/smtp/client.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::smtp;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// Lines the fake server received, read by the test after the server thread ended.
struct Heard {
  // A readLine that yields nothing, as when the client has closed, adds no entry, so the size of
  // lines counts only what arrived.
  std::vector<std::string> lines;
  void add(const std::optional<std::string>& l) {
    if (l) lines.push_back(*l);
  }
};

// Gives each test a temporary directory with its own throw-away certificates and the Heard its
// script writes to. The scripts call heard.add from the server's side, without a lock, so a test
// calls server.join() before it looks at heard.
class FakeServer : public ::testing::Test {
 protected:
  TempDir dir;
  TestPki pki;
  Heard heard;
  void SetUp() override {
    auto made = makeTestPki(dir.path());
    ASSERT_TRUE(made) << made.error().text();
    pki = *made;
  }
  DialOptions options(std::chrono::milliseconds io = 10s) {
    DialOptions o;
    o.trust.caFile = pki.caFile;
    o.timeouts.smtpIo = io;
    o.timeouts.establish = 10s;
    return o;
  }
  std::string portText(const ScriptedServer& s) { return std::to_string(s.port()); }
};

}  // namespace

// The script offers AUTH but no STARTTLS. The second readLine gets nothing because the client
// gives up after EHLO, so neither a STARTTLS command nor the password shows up in heard.
TEST_F(FakeServer, StarttlsThatIsNotOfferedIsRefusedBeforeAnythingIsSentInTheClear) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    heard.add(p.readLine());
    p.send("250-mail.test\r\n250 AUTH PLAIN LOGIN\r\n");
    heard.add(p.readLine());  // anything after this would travel in the clear
  });
  auto client = dialSMTP("localhost", server.port(), "starttls", "ann@example.com", "secret", nullptr, options());
  server.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "localhost:" + portText(server) +
                " will not encrypt the connection (the server does not offer STARTTLS). Choose SSL/TLS if the "
                "server offers it. A server without TLS can be added only on this computer, through the engine's "
                "HTTP interface: see \"Adding a mail account\" in the README.");
  EXPECT_EQ(heard.lines, std::vector<std::string>{"EHLO localhost"});
}

// Three offers of mechanisms compete here: PLAIN before TLS, PLAIN in the forged lines and LOGIN
// over TLS. Only the last may count, so a client that kept bytes received ahead of the handshake
// would report PLAIN and fail the test.
TEST_F(FakeServer, RepliesInjectedBeforeTheTlsHandshakeAreNeverRead) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    heard.add(p.readLine());
    p.send("250-mail.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
    heard.add(p.readLine());
    // The go-ahead with a forged EHLO answer behind it, in one segment.
    p.send("220 2.0.0 go ahead\r\n250-forged\r\n250 AUTH PLAIN\r\n");
    if (!p.startTls(pki.server)) return;
    heard.add(p.readLine());
    p.send("250-mail.test\r\n250 AUTH LOGIN\r\n");
    heard.add(p.readLine());
    p.send("334 VXNlcm5hbWU6\r\n");
    heard.add(p.readLine());
    p.send("334 UGFzc3dvcmQ6\r\n");
    heard.add(p.readLine());
    p.send("235 2.7.0 ok\r\n");
    heard.add(p.readLine());
    p.send("221 bye\r\n");
  });
  auto client = dialSMTP("localhost", server.port(), "starttls", "ann@example.com", "secret", nullptr, options());
  ASSERT_TRUE(client) << client.error().text();
  // The mechanisms are those of the EHLO answered over TLS.
  EXPECT_EQ(client->authMechanisms(), std::vector<std::string>{"LOGIN"});
  EXPECT_TRUE(client->quit());
  server.join();
  EXPECT_EQ(heard.lines, (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH LOGIN",
                                                   net::base64Encode("ann@example.com"),
                                                   net::base64Encode("secret"), "QUIT"}));
}

// XOAUTH2 reports a bad token as a 334 challenge, and the final refusal comes only after the
// client has answered it with an empty line. The test signs in through Client itself because
// dialSMTP would replace the server's reply with its own sentence.
TEST_F(FakeServer, Xoauth2ErrorChallengeIsAnsweredEmptyAndTheFinalReplyKept) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    heard.add(p.readLine());
    p.send("250-mail.test\r\n250 AUTH XOAUTH2 PLAIN\r\n");
    heard.add(p.readLine());
    p.send("334 " + net::base64Encode(R"({"status":"401","schemes":"bearer","scope":"https://mail"})") + "\r\n");
    heard.add(p.readLine());
    p.send("535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 Learn more\r\n");
    p.waitForClose(5s);
  });
  auto client = Client::connect("127.0.0.1", server.port(), "none", options());
  ASSERT_TRUE(client) << client.error().text();
  net::xoauth2 token("ann@example.com", "ya29.expired");
  auto signedIn = client->authenticate(token);
  client->close();
  server.join();
  ASSERT_FALSE(signedIn);
  auto reply = smtpReplyOf(signedIn.error());
  ASSERT_TRUE(reply) << signedIn.error().text();
  EXPECT_EQ(reply->code, 535);
  EXPECT_EQ(reply->text(), "5.7.8 Username and Password not accepted. 5.7.8 Learn more");
  ASSERT_EQ(heard.lines.size(), 3u);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows it,
  // and the "a" of "auth" is one.
  EXPECT_EQ(heard.lines[1],
            "AUTH XOAUTH2 " + net::base64Encode("user=ann@example.com\x01" "auth=Bearer ya29.expired\x01\x01"));
  EXPECT_EQ(heard.lines[2], "");
}

// The same refusal one level up: the caller of dialSMTP gets a sentence about signing in, without
// the 535 or the server's text.
TEST_F(FakeServer, Xoauth2FailureThroughDialIsTheSignInProblem) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    p.readLine();
    p.send("250-mail.test\r\n250 AUTH XOAUTH2\r\n");
    p.readLine();
    p.send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    p.readLine();
    p.send("535 5.7.8 rejected\r\n");
    p.waitForClose(5s);
  });
  net::xoauth2 token("ann@example.com", "t");
  auto client = dialSMTP("127.0.0.1", server.port(), "none", "ann@example.com", "", &token, options());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "127.0.0.1 didn't accept the username or password. Reconnect the account and try again.");
}

TEST_F(FakeServer, ASilentServerHitsTheDeadline) {
  ScriptedServer server([&](Peer& p) { p.waitForClose(10s); });
  auto o = options();
  // The server accepts and then stays silent. establish is cut to 200 ms while smtpIo keeps its 10
  // s, so the shorter limit is the one on waiting for the greeting.
  o.timeouts.establish = 200ms;
  auto client = Client::connect("127.0.0.1", server.port(), "none", o);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "Couldn't connect to 127.0.0.1:" + portText(server) +
                                       ". Check the server name, port and security. (the server did not answer in time)");
}

// The script answers up to the 354 that asks for the message and then goes quiet. With smtpIo at
// 200 ms the send ends as kTimedOut, and smtpReplyOf finds nothing in the error, so the earlier
// 354 cannot be taken for the outcome.
TEST_F(FakeServer, AServerThatStopsAnsweringAfterDataFailsWithinTheCap) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    p.readLine();
    p.send("250 mail.test\r\n");
    p.readLine();
    p.send("250 ok\r\n");
    p.readLine();
    p.send("250 ok\r\n");
    p.readLine();
    p.send("354 go\r\n");
    p.waitForClose(10s);  // swallows the message and never answers
  });
  auto client = Client::connect("127.0.0.1", server.port(), "none", options(200ms));
  ASSERT_TRUE(client) << client.error().text();
  auto sent = client->sendMail("ann@example.com", {"bob@example.com"}, "Subject: x\n\ny\n");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(net::kTimedOut)) << sent.error().text();
  EXPECT_FALSE(smtpReplyOf(sent.error()));
  client->close();
}

TEST_F(FakeServer, OverLongReplyLinesEndTheConnection) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    p.readLine();
    // 100000 characters are far beyond the 2048 of kMaxReplyLine, so connect() already fails while
    // reading the answer to EHLO.
    p.send("250-mail.test\r\n250 " + std::string(100000, 'A') + "\r\n");
    p.waitForClose(5s);
  });
  auto client = Client::connect("127.0.0.1", server.port(), "none", options());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "Couldn't connect to 127.0.0.1:" + portText(server) +
                                       ". Check the server name, port and security. (message exceeds the local safety limit)");
}

TEST_F(FakeServer, StopTokenCancelsABlockedReadAtOnce) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    p.readLine();
    p.send("250-mail.test\r\n250 AUTH PLAIN\r\n");
    p.readLine();  // AUTH, never answered
    p.waitForClose(30s);
  });
  std::stop_source stop;
  // Both limits are set to 30 s, so only the stop request after 200 ms can end the wait for the
  // AUTH answer early.
  auto o = options(30s);
  o.timeouts.establish = 30s;
  o.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = net::Clock::now();
  auto client = dialSMTP("127.0.0.1", server.port(), "none", "ann@example.com", "secret", nullptr, o);
  auto took = net::Clock::now() - started;
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is(net::kCancelled)) << client.error().text();
  // Far below the 30 s any deadline would have needed.
  EXPECT_LT(took, 10s);
}

TEST_F(FakeServer, AddressesThatCouldInjectCommandsAreRefusedUnsent) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 mail.test ESMTP\r\n");
    p.readLine();
    p.send("250 mail.test\r\n");
    // Records whatever comes after EHLO until the client closes, so a single MAIL command from the
    // three refused sends would already fail the last check.
    for (auto l = p.readLine(); l; l = p.readLine()) heard.add(l);
  });
  auto client = Client::connect("127.0.0.1", server.port(), "none", options());
  ASSERT_TRUE(client);
  // A line break in the sender, a line break in a recipient and an empty recipient list are each
  // turned down before a command is written.
  EXPECT_FALSE(client->sendMail("ann@example.com>\r\nRSET", {"bob@example.com"}, "x"));
  EXPECT_FALSE(client->sendMail("ann@example.com", {"bob@example.com\r\nDATA"}, "x"));
  EXPECT_FALSE(client->sendMail("ann@example.com", {}, "x"));
  client->close();
  server.join();
  EXPECT_TRUE(heard.lines.empty());
}
