/*
 * Drives real connections over local sockets and checks what reads, waits, deadlines, cancellation
 * and TLS setup return. Apart from the refused-port test, the peer is a ScriptedServer whose
 * lambda plays the server's side, while the test body acts as the client. Reads in the script
 * order the two sides: the server sends its next piece only after the client has written. Where a
 * call has to be ended from the client's side, the server stays silent for longer than the
 * client's own limit, so the error kind or wait outcome shows what ended the call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sync/net/transport.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// "none" gets past checkSecurity only for a loopback host, and dial() then checks the resolved
// addresses as well, so `host` has to name this computer.
ConnectOptions plain(std::uint16_t port, const char* host = "127.0.0.1") {
  ConnectOptions o{.host = host, .port = port, .security = "none"};
  o.opCap = 20s;  // a broken cancellation fails the test instead of hanging it
  return o;
}

// Gives each TLS test its own directory and test PKI. tls() trusts only that PKI's CA file, so the
// machine's certificate store plays no part unless a test clears caFile.
struct Pki : ::testing::Test {
  TempDir dir;
  TestPki pki;
  void SetUp() override {
    auto made = makeTestPki(dir.path());
    // A fatal failure in SetUp keeps the test body from running, so no test sees an empty pki.
    ASSERT_TRUE(made) << made.error().text();
    pki = *made;
  }
  ConnectOptions tls(std::uint16_t port, const char* host, const char* security = "tls") {
    ConnectOptions o{.host = host, .port = port, .security = security};
    o.trust.caFile = pki.caFile;
    o.opCap = 20s;
    return o;
  }
};

}  // namespace

TEST(LineReading, SplitsLinesAndRefusesOneOverTheLimit) {
  ScriptedServer server([](Peer& p) {
    p.send("first\r\nsecond\nthird-is-far-too-long\r\n");
    p.waitForClose(5s);
  });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c->readLine(10), "first");
  EXPECT_EQ(*c->readLine(10), "second");
  // The line has 21 characters against a limit of 10. The result is the same whether its line end
  // has arrived or not: readLine checks the finished line's length and also the size of an
  // unfinished one. Both paths mark the connection broken, hence isOpen() below is false.
  auto long_line = c->readLine(10);
  ASSERT_FALSE(long_line);
  EXPECT_TRUE(long_line.error().is(kLimitExceeded));
  EXPECT_TRUE(long_line.error().is(kTransport));
  EXPECT_FALSE(c->isOpen());
  c->close();
}

// A line or a literal that arrives in pieces, after other reads have taken the front of what
// came before, is read whole and in order: what is left of the earlier read stays in front.
TEST(LineReading, APieceLeftOverFromAnEarlierReadStaysInFront) {
  ScriptedServer server([](Peer& p) {
    // When this arrives whole, reading "first" moves head to 7 and leaves "sec". The next read
    // finds the consumed 7 bytes outweigh the 3 left, erases them and appends, giving
    // "second\r\n0123".
    p.send("first\r\nsec");
    if (!p.readLine()) return;
    p.send("ond\r\n0123");
    if (!p.readLine()) return;
    p.send("456789\r\n");
    p.waitForClose(5s);
  });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c->readLine(10), "first");
  ASSERT_TRUE(c->write("more\r\n"));
  EXPECT_EQ(*c->readLine(10), "second");
  ASSERT_TRUE(c->write("more\r\n"));
  // Takes the 4 buffered digits first, then 6 from the next read. The "\r\n" behind them stays
  // buffered and reads as an empty line.
  EXPECT_EQ(*c->readExact(10, 10), "0123456789");
  EXPECT_EQ(*c->readLine(10), "");
  c->close();
}

TEST(LineReading, StopsAnEndlessLineBeforeItIsBuffered) {
  ScriptedServer server([](Peer& p) {
    std::string junk(64 * 1024, 'x');
    for (int i = 0; i < 64 && p.send(junk); ++i) {
    }
  });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c);
  auto line = c->readLine(1000);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(kLimitExceeded));
  // A further read starts only while at most 1001 bytes are pending, and one read adds at most
  // 16384, so the buffer ends at 17385 or less out of the 4 MiB on offer.
  EXPECT_LE(c->buffered(), 1000u + 1 + 16 * 1024);
  c->close();
}

TEST(ExactReading, ChecksTheAnnouncedSizeBeforeReadingAndKeepsWhatFollows) {
  ScriptedServer server([](Peer& p) {
    p.send("0123456789tail\r\n");
    p.waitForClose(5s);
  });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->readExact(10, 10), "0123456789");
  EXPECT_EQ(*c->readLine(100), "tail");
  // 2^40 bytes against a limit of 2^20 is refused before memory is reserved or the socket is read;
  // otherwise this call would wait for bytes that never come.
  auto huge = c->readExact(std::size_t(1) << 40, 1 << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "message exceeds the local safety limit");
  c->close();
}

TEST(Deadlines, ASilentServerFailsTheReadWithTimedOut) {
  ScriptedServer server([](Peer& p) { p.waitForClose(10s); });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c);
  c->setTimeout(150ms);
  auto line = c->readLine(100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(kTimedOut));
  // The first failure is stored in the connection, so the write below returns it without touching
  // the socket.
  EXPECT_TRUE(line.error().is(kTransport));
  // A timed-out connection is not used again.
  EXPECT_FALSE(c->write("NOOP\r\n"));
  c->close();
}

TEST(Deadlines, TheOperationCapBoundsAReadWithoutADeadline) {
  ScriptedServer server([](Peer& p) { p.waitForClose(10s); });
  auto options = plain(server.port());
  options.opCap = 150ms;
  auto c = Connection::open(options);
  ASSERT_TRUE(c);
  // open() leaves the establishment deadline in force. Lifting it makes the 150 ms cap the only
  // bound on the read.
  c->setDeadline(Clock::time_point::max());
  auto line = c->readLine(100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(kTimedOut));
  c->close();
}

TEST(Cancellation, StopTokenUnblocksAReadAtOnce) {
  ScriptedServer server([](Peer& p) { p.waitForClose(30s); });
  std::stop_source stop;
  auto c = Connection::open(plain(server.port()), stop.get_token());
  ASSERT_TRUE(c);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto line = c->readLine(100);
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // joinable thread terminates the process.
  stopper.join();
  ASSERT_FALSE(line);
  // The stop shuts the socket down, which alone could look like the peer closing; failure() checks
  // the stop flag first. Had the stop not worked, the 20 s cap would have ended the read with
  // kTimedOut instead.
  EXPECT_TRUE(line.error().is(kCancelled));
  EXPECT_FALSE(c->isOpen());
}

TEST(Cancellation, CloseFromAnotherThreadUnblocksAWait) {
  ScriptedServer server([](Peer& p) { p.waitForClose(30s); });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    c->close();
  });
  // waitForData is bounded by its own argument, not by opCap. If close() did not reach it, it
  // would return elapsed after 20 s, which is a value and not an error, and the check below would
  // fail.
  auto waited = c->waitForData(Clock::now() + 20s);
  closer.join();
  EXPECT_FALSE(waited);
}

TEST(Cancellation, AStopAlreadyRequestedRefusesToConnect) {
  ScriptedServer server([](Peer&) {});
  std::stop_source stop;
  stop.request_stop();
  // The stop callback runs during its own registration when the stop is already requested, and
  // open() checks the token again before dialing. The error comes back bare, without the "Couldn't
  // connect" wrapping.
  auto c = Connection::open(plain(server.port()), stop.get_token());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kCancelled));
}

TEST(Waiting, ReportsDataWakeAndElapsedApart) {
  ScriptedServer server([](Peer& p) {
    p.readLine();  // "go"
    p.send("* 3 EXISTS\r\n");
    p.waitForClose(10s);
  });
  auto c = Connection::open(plain(server.port()));
  ASSERT_TRUE(c);
  // The server sends nothing until it has read a line, so this wait can only run out.
  EXPECT_EQ(*c->waitForData(Clock::now() + 50ms), WaitOutcome::elapsed);

  std::stop_source wake;
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    wake.request_stop();
  });
  EXPECT_EQ(*c->waitForData(Clock::now() + 20s, wake.get_token()), WaitOutcome::woken);
  waker.join();

  // The connection stays usable after a wake or an elapsed wait.
  ASSERT_TRUE(c->write("go\r\n"));
  // The wait itself reads the bytes and keeps them in the buffer, where the readLine below finds
  // them.
  EXPECT_EQ(*c->waitForData(Clock::now() + 10s), WaitOutcome::data);
  EXPECT_EQ(*c->readLine(100), "* 3 EXISTS");
  c->close();
}

TEST(Connecting, ARefusedPortIsCantConnect) {
  // Held closed on the address it is reached at: "localhost" could also lead to ::1, where the
  // same port number may be anybody's.
  ClosedPort closed;
  auto port = closed.port();
  auto c = Connection::open(plain(port, "127.0.0.1"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kProblem));
  EXPECT_TRUE(c.error().text().starts_with("Couldn't connect to 127.0.0.1:" + std::to_string(port) +
                                           ". Check the server name, port and security. ("))
      << c.error().text();
}

TEST_F(Pki, ImplicitTlsVerifiesTheCertificateForNamesAndAddresses) {
  // The two hosts take different paths in handshake(): a name is matched as a host name and sent
  // as SNI, an address is matched against the certificate's IP entries.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    ScriptedServer server([&](Peer& p) {
      if (!p.startTls(pki.server)) return;
      p.send("hello over tls\r\n");
      p.waitForClose(5s);
    });
    auto c = Connection::open(tls(server.port(), host));
    ASSERT_TRUE(c) << host << ": " << c.error().text();
    EXPECT_TRUE(c->isTls());
    EXPECT_EQ(*c->readLine(100), "hello over tls");
    c->close();
  }
}

TEST_F(Pki, UntrustedOrMismatchedCertificatesAreRefused) {
  auto self = makeSelfSigned(dir.path(), {"localhost", "127.0.0.1"});
  auto other = issueFor(pki, dir.path(), {"mail.example.net"}, "other");
  ASSERT_TRUE(self && other);
  struct Case {
    const char* name;
    CertFiles cert;
    const char* host;
    bool systemStore;
  } cases[] = {
      {"self-signed", *self, "localhost", false},
      {"name mismatch", *other, "localhost", false},
      {"address mismatch", *other, "127.0.0.1", false},
      {"test CA unknown to the system store", pki.server, "localhost", true},
  };
  for (const auto& k : cases) {
    ScriptedServer server([&](Peer& p) { p.startTls(k.cert); });
    auto options = tls(server.port(), k.host);
    // With no CA file, configureTls() falls back to the system's default verify paths, which do
    // not know the test CA.
    if (k.systemStore) options.trust.caFile.clear();
    auto c = Connection::open(options);
    ASSERT_FALSE(c) << k.name;
    EXPECT_TRUE(c.error().text().starts_with("Couldn't connect to ")) << c.error().text();
    // The word comes from the "certificate not trusted" text that handshake() builds from the
    // verify result, so a plain connection failure would not pass here.
    EXPECT_NE(c.error().text().find("certificate"), std::string::npos) << k.name << ": " << c.error().text();
  }
}

TEST_F(Pki, StartTlsDropsPlaintextInjectedBeforeTheHandshake) {
  ScriptedServer server([&](Peer& p) {
    p.send("220 ready\r\n");
    if (p.readLine() != "STARTTLS") return;
    // An attacker on the path appends a forged answer to the plaintext go-ahead.
    p.send("220 go ahead\r\n250 forged answer\r\n");
    if (!p.startTls(pki.server)) return;
    p.send("250 real answer\r\n");
    p.waitForClose(5s);
  });
  auto c = Connection::open(tls(server.port(), "localhost", "starttls"));
  ASSERT_TRUE(c) << c.error().text();
  // With "starttls", open() stops after the TCP connect and leaves the handshake to startTls().
  EXPECT_FALSE(c->isTls());
  EXPECT_EQ(*c->readLine(100), "220 ready");
  ASSERT_TRUE(c->write("STARTTLS\r\n"));
  EXPECT_EQ(*c->readLine(100), "220 go ahead");
  // The forged line can already sit in the buffer behind the go-ahead. startTls() empties the
  // buffer before the handshake; without that, the next readLine would return "250 forged answer".
  auto upgraded = c->startTls();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(*c->readLine(100), "250 real answer");
  c->close();
}
