// The client against scripted servers that misbehave on purpose: oversized, short and
// overflowing data, extra answers, broken framing, downgrade tricks and silence.
#include <gtest/gtest.h>

#include <atomic>

#include "sync/imap/bounded_fetch.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/link.hpp"
#include "sync/imap/login.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::imap;
using namespace std::chrono_literals;
using velmora::net::testing::Peer;
using velmora::net::testing::ScriptedServer;

namespace {

// The capabilities stand in the greeting itself, so the first command a client sends is the one
// under test and bears the tag v1, which the scripted answers repeat.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";

// Connects without encryption and reads the greeting, so the client it returns is ready for its
// first command. It uses EXPECT since ASSERT cannot return a value from a function: a failed
// connect is recorded and gives null, a failed greeting is recorded but still gives a client.
std::unique_ptr<Client> plainClient(uint16_t port, UnsolicitedHandler handler = {}) {
  net::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = "none";
  o.opCap = 10s;
  auto conn = net::Connection::open(o);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return nullptr;
  conn->setTimeout(10s);
  auto c = std::make_unique<Client>(std::move(*conn), std::move(handler));
  auto g = c->readGreeting();
  EXPECT_TRUE(g) << g.error().text();
  return c;
}

// Windows far longer than a scripted server needs, so that a busy computer never turns a prompt
// answer into silence; the test of the deadline itself shortens them.
ImapConfig testConfig() {
  ImapConfig c;
  c.timeouts.establish = 5s;
  c.timeouts.login = 5s;
  c.timeouts.stall = 10s;
  return c;
}

// A server that greets, reads one command and sends `answer`, then waits for the client to go.
ScriptedServer answering(std::string answer) {
  // The answer is captured by copy because the script still needs it after this function has
  // returned.
  return ScriptedServer([answer](Peer& p) {
    p.send(kGreeting);
    if (!p.readLine()) return;
    p.send(answer);
    // The server keeps its end open, so when a test finds the client closed, the client closed
    // itself and did not merely see the server leave.
    p.waitForClose(5s);
  });
}

// Both ends are included and the sequence number equals the UID: fetchLines(1, 2) gives the lines
// for messages 1 and 2.
std::string fetchLines(uint32_t from, uint32_t to) {
  std::string s;
  for (uint32_t u = from; u <= to; ++u)
    s += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS () RFC822.SIZE 10)\r\n";
  return s;
}

// After a limit the connection must be closed, as the rest of the answer may still be on its way
// and would be read as the start of the next one. A failing ASSERT here leaves only this helper;
// the calling test goes on.
void expectLimitAndClosed(const FetchOutcome& out, Client& c) {
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().is(kLimitExceeded));
  EXPECT_EQ(out.status.error().text(), "message exceeds the local safety limit");
  EXPECT_FALSE(c.isOpen());
}

TEST(HostileFetch, HugeAnnouncedLiteralFailsBeforeAnyReading) {
  // The size does not fit 32 bits and no byte of the literal follows. A client that began to read
  // would wait for data and fail differently, so the limit error shows that the announced size
  // alone decided.
  auto server = answering("* 1 FETCH (UID 1 BODY[] {9000000000}\r\n");
  auto c = plainClient(server.port());
  ASSERT_TRUE(c);
  expectLimitAndClosed(boundedFetch(*c, "1", kBodyFetchItems, kBodyFetchLimits), *c);
}

struct LiteralCase {
  size_t size;
  bool accepted;
};

TEST(HostileFetch, SectionAtThePerMessageLimitIsAcceptedOneByteMoreIsNot) {
  // Ten bytes per message, 100 in total and five messages: with one message of 10 or 11 bytes only
  // the first limit can decide.
  const FetchLimits limits{10, 100, 5};
  for (auto [size, accepted] : {LiteralCase{10, true}, LiteralCase{11, false}}) {
    // Even the 11-byte answer is complete and well formed up to its tagged OK, so nothing but the
    // limit can make it fail.
    auto server = answering("* 1 FETCH (UID 1 BODY[] {" + std::to_string(size) + "}\r\n" + std::string(size, 'm') +
                            ")\r\nv1 OK done\r\n");
    auto c = plainClient(server.port());
    ASSERT_TRUE(c);
    auto out = boundedFetch(*c, "1", "(UID BODY.PEEK[])", limits);
    if (accepted) {
      ASSERT_TRUE(out.status) << out.status.error().text();
      ASSERT_EQ(out.messages.size(), 1u);
      EXPECT_EQ(out.messages[0].sections[0].bytes.size(), size);
    } else {
      expectLimitAndClosed(out, *c);
    }
  }
}

TEST(HostileFetch, SectionsShareTheMessageBudgetAndMessagesShareTheTotal) {
  {
    // Each section of 6 bytes fits the 10 allowed, but both belong to UID 1 and add up to 12.
    auto server = answering("* 1 FETCH (UID 1 BODY[1] {6}\r\naaaaaa BODY[2] {6}\r\nbbbbbb)\r\nv1 OK done\r\n");
    auto c = plainClient(server.port());
    expectLimitAndClosed(boundedFetch(*c, "1", "(UID BODY.PEEK[1] BODY.PEEK[2])", {10, 100, 5}), *c);
  }
  {
    // Here each message keeps within its own 10 bytes, while 8 + 8 = 16 passes the total of 12. No
    // tagged answer is needed, because the fetch fails at the second literal.
    auto server = answering("* 1 FETCH (UID 1 BODY[] {8}\r\naaaaaaaa)\r\n* 2 FETCH (UID 2 BODY[] {8}\r\nbbbbbbbb)\r\n");
    auto c = plainClient(server.port());
    expectLimitAndClosed(boundedFetch(*c, "1:2", "(UID BODY.PEEK[])", {10, 12, 5}), *c);
  }
}

TEST(HostileFetch, BodyFetchOfAnOversizedMessageSkipsRatherThanFails) {
  // The request asks for 32 MiB and one byte; the collector must accept exactly that much so
  // that the message reader, not the connection, refuses the message.
  EXPECT_EQ(kBodyFetchLimits.perMessage, 33554433u);
  // The partial range in the request and the collector's limit must change together. 33554433 is
  // 32 * 1024 * 1024 + 1; a lower limit would turn one oversized message into a closed connection.
  EXPECT_NE(std::string(kBodyFetchItems).find("<0.33554433>"), std::string::npos);
  EXPECT_EQ(kHeaderFetchLimits.messages, 200u);
}

TEST(HostileFetch, ShortLiteralIsAConnectionFailureNotALimit) {
  auto server = ScriptedServer([](Peer& p) {
    p.send(kGreeting);
    if (!p.readLine()) return;
    // Ten bytes are announced and five sent before the close, so the client meets the end of the
    // stream inside the literal.
    p.send("* 1 FETCH (UID 1 BODY[] {10}\r\nabcde");
    p.close();
  });
  auto c = plainClient(server.port());
  auto out = boundedFetch(*c, "1", kBodyFetchItems, kBodyFetchLimits);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().is(kConnectionFailed));
  EXPECT_FALSE(out.status.error().is(kLimitExceeded));
  // A refusal is the server's own NO to a command, after which the session goes on; a broken
  // stream must not be mistaken for it.
  EXPECT_FALSE(isRefusal(out.status.error()));
}

TEST(HostileFetch, TwoHundredMessagesPassTheTwoHundredFirstFails) {
  for (uint32_t n : {200u, 201u}) {
    auto server = answering(fetchLines(1, n) + "v1 OK done\r\n");
    auto c = plainClient(server.port());
    // The range asks for 201 messages in both rounds, so it is the number of messages received
    // that counts, not the number requested.
    auto out = boundedFetch(*c, "1:201", kHeaderFetchItems, kHeaderFetchLimits);
    if (n == 200) {
      ASSERT_TRUE(out.status) << out.status.error().text();
      EXPECT_EQ(out.messages.size(), 200u);
    } else {
      expectLimitAndClosed(out, *c);
    }
  }
}

TEST(HostileFetch, UnsolicitedFetchDoesNotCountAgainstAFullChunk) {
  // The answer holds 203 FETCH lines for a limit of 200. The three extra ones come after the first
  // hundred, so if even one of them counted as a new message, the later lines would push the count
  // past the limit.
  std::string answer = fetchLines(1, 100) +
                       "* 7 FETCH (FLAGS (\\Seen))\r\n"            // a flag change without UID
                       "* 300 FETCH (UID 999 FLAGS (\\Seen))\r\n"  // a message not asked for
                       "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n"      // a second answer for UID 1
                       + fetchLines(101, 200) + "v1 OK done\r\n";
  auto server = answering(answer);
  std::atomic<int> unsolicited{0};
  // The handler sees what the fetch does not claim: the line without a UID and the one for UID
  // 999, which lies outside 1:200. The repeated UID 1 belongs to the request and so does not
  // arrive here.
  auto c = plainClient(server.port(), [&](const Response& r) {
    if (std::holds_alternative<FetchData>(r.data)) ++unsolicited;
  });
  auto out = boundedFetch(*c, "1:200", kHeaderFetchItems, kHeaderFetchLimits);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.messages.size(), 200u);
  EXPECT_EQ(unsolicited, 2);
  EXPECT_EQ(out.messages[0].flags, std::vector<std::string>{"\\Seen"});  // merged into UID 1
}

TEST(HostileFetch, RefusalAfterSomeMessagesKeepsThem) {
  auto server = answering(fetchLines(1, 2) + "v1 NO [SERVERBUG] broken message\r\n");
  auto c = plainClient(server.port());
  auto out = boundedFetch(*c, "1:3", kHeaderFetchItems, kHeaderFetchLimits);
  // Status and messages are independent: the outcome carries an error and still holds the two
  // messages that came before it, so a caller must not drop them on failure.
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(isRefusal(out.status.error()));
  EXPECT_FALSE(out.status.error().is(kConnectionFailed));
  EXPECT_EQ(out.messages.size(), 2u);
  // The tagged NO ends the command in good order and leaves nothing unread, so the connection
  // stays usable, unlike after a limit or broken data.
  EXPECT_TRUE(c->isOpen());
}

// The expected kind is a pointer to the sentinel, so a row can be recognised by comparing
// addresses, as the check for the BYE text does.
struct BrokenCase {
  const char* name;
  std::string answer;
  const Sentinel* kind;
};

TEST(HostileResponses, BrokenDataEndsTheConnection) {
  // The first UIDNEXT is too large for 32 bits, and the literal size of twenty nines is too large
  // even for 64. An unreadable tagged line is fatal because the client can no longer tell how its
  // command ended. The line without CRLF runs to 1.1 million characters and must hit a limit
  // instead of growing until a line end comes.
  std::vector<BrokenCase> cases = {
      {"unreadable tagged answer", "v1 OK [UIDNEXT 99999999999] done\r\n", &kProtocolViolation},
      {"tagged answer without a condition", "v1 MAYBE\r\n", &kProtocolViolation},
      {"overflowing literal size", "* 1 FETCH (UID 1 BODY[] {99999999999999999999}\r\n", &kProtocolViolation},
      {"line without CRLF", "* 1 FETCH (UID 1 FLAGS (" + std::string(1100000, 'x'), &kLimitExceeded},
      {"BYE in the middle", "* BYE going away\r\n", &kConnectionFailed},
      {"unknown tag", "zz OK done\r\n", &kProtocolViolation},
  };
  for (auto& bc : cases) {
    auto server = ScriptedServer([answer = bc.answer](Peer& p) {
      p.send(kGreeting);
      if (!p.readLine()) return;
      p.send(answer);
      // The server closes straight after its answer, so the protocol and limit rows also check
      // that the specific error wins over the plain loss of the connection.
      p.close();
    });
    auto c = plainClient(server.port());
    auto out = boundedFetch(*c, "1", kHeaderFetchItems, kHeaderFetchLimits);
    ASSERT_FALSE(out.status) << bc.name;
    EXPECT_TRUE(out.status.error().is(*bc.kind)) << bc.name << ": " << out.status.error().text();
    // Each of these errors also counts as a connection failure, so a caller that tests only for
    // kConnectionFailed catches the protocol and limit errors too. The reverse does not hold: the
    // short literal above is no limit error.
    EXPECT_TRUE(out.status.error().is(kConnectionFailed)) << bc.name;
    EXPECT_FALSE(c->isOpen()) << bc.name;
    // Only the BYE row expects the plain connection failure, and there the server's parting words
    // must reach the error text.
    if (bc.kind == &kConnectionFailed) {
      EXPECT_NE(out.status.error().text().find("going away"), std::string::npos) << out.status.error().text();
    }
  }
}

TEST(HostileResponses, UnreadableUntaggedDataIsSkipped) {
  // 4294967296 is one more than a 32-bit UID can hold. In the XUNKNOWN line the five brackets are
  // the literal's content, and an open quote follows. The client has to consume the literal as
  // well as the line, or the brackets would be taken for a response of their own.
  auto server = answering("* 1 FETCH (UID 4294967296)\r\n"
                          "* 99999999999 EXISTS\r\n"
                          "* XUNKNOWN {5}\r\n((((( \"half\r\n" +
                          fetchLines(1, 1) + "v1 OK done\r\n");
  auto c = plainClient(server.port());
  auto out = boundedFetch(*c, "1", kHeaderFetchItems, kHeaderFetchLimits);
  ASSERT_TRUE(out.status) << out.status.error().text();
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].uid, 1u);
  EXPECT_TRUE(c->isOpen());
}

// One session against a server that shows every known deviation from the grammar: each
// command still succeeds with the values a user would see.
TEST(HostileResponses, ServerQuirksInOneSession) {
  std::vector<std::string> commands;
  ScriptedServer server([&commands](Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready\r\n");
    // Each call reads one command and answers with that command's own tag, so the script depends
    // on the order of the commands but not on their numbering.
    auto answer = [&](const std::string& data) {
      auto line = p.readLine();
      if (!line) return false;
      commands.push_back(*line);
      std::string tag = line->substr(0, line->find(' '));
      p.send(data + tag + " OK done\r\n");
      return true;
    };
    // The answers are chained in the order of the client calls below: list, select, search, fetch,
    // move. The chain stops as soon as the client has gone.
    answer("* LIST (\\HasNoChildren ) \"/\" ~/Mail/foo\r\n* LIST () \"/\" INBOX\r\n") &&
        answer("* FLAGS (\\Seen $Forwarded OIB-Seen-[Gmail]/All )\r\n"
               "* OK [PERMANENTFLAGS (\\Seen OIB-Seen-[Gmail]/All \\*)] flags\r\n"
               "* 2 EXISTS\r\n* OK [UIDVALIDITY 55] ok\r\n* OK [UIDNEXT 8] ok\r\n"
               "* XNOTE (\"unterminated\r\n") &&
        answer("* SEARCH 5 7\r\n") &&
        answer("* 1 FETCH (UID 5 RFC822.SIZE 5799 FLAGS (\\Seen OIB-Seen-[Gmail]/All) MODSEQ (-1) )\r\n"
               "* 2 FETCH (UID 7 FLAGS (\\Seen $Forwarded ) RFC822.SIZE 120 )\r\n") &&
        answer("[COPYUID 55 5 31]\r\n* 1 EXPUNGE\r\n");
    p.waitForClose(5s);
  });
  auto c = plainClient(server.port());
  ASSERT_TRUE(c);

  auto folders = c->list();
  ASSERT_TRUE(folders) << folders.error().text();
  ASSERT_EQ(folders->size(), 2u);
  // Neither the space before the closing bracket of the attributes nor the unquoted name with a
  // tilde costs the folder its entry.
  EXPECT_EQ((*folders)[0].name, "~/Mail/foo");

  auto selected = c->select("INBOX", false);
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->exists, 2u);
  EXPECT_EQ(selected->uidValidity, 55u);
  EXPECT_EQ(selected->uidNext, 8u);
  // The flags come from the FLAGS line, not from PERMANENTFLAGS, which has no $Forwarded and adds
  // \*. Square brackets inside a flag name must not end it early.
  EXPECT_EQ(selected->flags, (std::vector<std::string>{"\\Seen", "$Forwarded", "OIB-Seen-[Gmail]/All"}));

  auto found = c->uidSearch("ALL");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->numbers, (std::vector<uint32_t>{5, 7}));

  auto fetched = c->uidFetch("5:7", "(UID FLAGS RFC822.SIZE)");
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].uid, 5u);
  EXPECT_EQ((*fetched)[0].rfc822Size, 5799u);
  // A MODSEQ of -1 is read as no value, and the other items of the same message are kept.
  EXPECT_FALSE((*fetched)[0].modseq.has_value());
  EXPECT_EQ((*fetched)[0].flags, (std::vector<std::string>{"\\Seen", "OIB-Seen-[Gmail]/All"}));
  EXPECT_EQ((*fetched)[1].flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ((*fetched)[1].rfc822Size, 120u);

  auto moved = c->uidMove("5", "Archive");
  ASSERT_TRUE(moved) << moved.error().text();
  // The COPYUID code came on a line without the usual "* OK" in front. It is still understood: UID
  // 5 became UID 31 in a folder with UIDVALIDITY 55.
  ASSERT_TRUE(moved->hasUids);
  EXPECT_EQ(moved->uidValidity, 55u);
  EXPECT_EQ(moved->destUids.list(10).value(), std::vector<uint32_t>{31});
  EXPECT_TRUE(c->isOpen());
  c->close();
  // The script fills the list of commands, so it may be read only after the join. The close comes
  // first because the script waits for it.
  server.join();
  EXPECT_EQ(commands.size(), 5u);
}

TEST(HostileLogin, PreauthInsteadOfStarttlsIsRefused) {
  ScriptedServer server([](Peer& p) {
    // PREAUTH puts the session in the logged-in state, where STARTTLS is no longer allowed. Going
    // on would mean working unencrypted although encryption was demanded.
    p.send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n");
    p.waitForClose(5s);
  });
  auto c = loginIMAP({"127.0.0.1", server.port(), "starttls"}, "u", "p", {}, nullptr, testConfig());
  ASSERT_FALSE(c);
  // Searching backwards from position 0 tests for a prefix; what follows the port is left open.
  EXPECT_EQ(c.error().text().rfind("Couldn't connect to 127.0.0.1:", 0), 0u) << c.error().text();
}

// A server without TLS refuses STARTTLS; the sentence names the way for such a server.
TEST(HostileLogin, RefusedStarttlsPointsToTheWayForAServerWithoutTls) {
  ScriptedServer server([](Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
    if (!p.readLine()) return;
    p.send("v1 BAD TLS support isn't enabled.\r\n");
    p.waitForClose(5s);
  });
  auto c = loginIMAP({"127.0.0.1", server.port(), "starttls"}, "u", "p", {}, nullptr, testConfig());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(velmora::kProblem));
  // The whole sentence is compared because it has to carry the host, the port and the server's own
  // words behind the BAD.
  EXPECT_EQ(c.error().text(),
            "127.0.0.1:" + std::to_string(server.port()) +
                " will not encrypt the connection (STARTTLS refused: BAD TLS support isn't enabled.). Choose SSL/TLS "
                "if the server offers it. A server without TLS can be added only on this computer, through the "
                "engine's HTTP interface: see \"Adding a mail account\" in the README.");
}

TEST(HostileLogin, DataInjectedBehindTheStarttlsAnswerIsRefused) {
  velmora::net::testing::TempDir dir;
  auto pki = velmora::net::testing::makeTestPki(dir.path());
  ASSERT_TRUE(pki) << pki.error().text();
  // The round without injection is the control: it proves that the script is otherwise accepted,
  // so the failure of the second round comes from the extra line alone.
  for (bool inject : {false, true}) {
    // Apart from the injected line the server is sound: it upgrades and accepts the login.
    ScriptedServer server([&, inject](Peer& p) {
      p.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
      if (!p.readLine()) return;
      // Both lines go out in one send, so the extra one is plain text that arrives before the TLS
      // handshake. Accepted later, it would pass for something said under encryption.
      p.send(inject ? "v1 OK begin TLS\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" : "v1 OK begin TLS\r\n");
      if (!p.startTls(pki->server)) return;
      if (!p.readLine()) return;
      // The client asks for the capabilities again as v2 once TLS is up, since those from the
      // unencrypted greeting no longer count, and logs in as v3.
      p.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nv2 OK done\r\n");
      if (!p.readLine()) return;
      p.send("v3 OK [CAPABILITY IMAP4rev1] in\r\n");
      p.waitForClose(5s);
    });
    ImapConfig config = testConfig();
    config.trust.caFile = pki->caFile;
    auto c = loginIMAP({"127.0.0.1", server.port(), "starttls"}, "u", "p", {}, nullptr, config);
    if (!inject) {
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_TRUE((*c)->connection().isTls());
      (*c)->close();
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text().rfind("Couldn't connect to 127.0.0.1:", 0), 0u) << c.error().text();
    EXPECT_NE(c.error().text().find("data after the STARTTLS answer"), std::string::npos) << c.error().text();
  }
}

TEST(HostileLogin, SilentServerHitsTheDeadline) {
  // Without a greeting the wait falls under the establish deadline, with one under the login
  // deadline; both must end in the same sentence.
  for (bool greets : {false, true}) {
    ScriptedServer server([greets](Peer& p) {
      if (greets) p.send(kGreeting);
      p.waitForClose(5s);
    });
    ImapConfig config = testConfig();
    // The 400 ms run out well before the 5 seconds for which the server holds the connection, so
    // the client meets silence and not a close.
    config.timeouts.establish = 400ms;
    config.timeouts.login = 400ms;
    auto c = loginIMAP({"127.0.0.1", server.port(), "none"}, "u", "p", {}, nullptr, config);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "127.0.0.1 stopped answering. Try again later.") << greets;
  }
}

TEST(HostileLogin, LoginArgumentsCannotInjectCommands) {
  std::vector<std::string> seen;
  ScriptedServer server([&seen](Peer& p) {
    p.send(kGreeting);
    auto first = p.readLine();
    if (!first) return;
    seen.push_back(*first);
    p.send("+ go ahead\r\n");
    // The password's own line break splits the literal, so two reads are needed to see all of it.
    for (int i = 0; i < 2; ++i)
      if (auto l = p.readLine()) seen.push_back(*l);
    p.send("v1 OK [CAPABILITY IMAP4rev1 IDLE] in\r\n");
    p.waitForClose(5s);
  });
  // The user name can be quoted once its quote and backslash are escaped. The password holds a
  // CRLF, which no quoted string may contain, so it goes as a literal of 4 bytes: p, CR, LF, x.
  auto c = loginIMAP({"127.0.0.1", server.port(), "none"}, "a\"b\\c", "p\r\nx", {}, nullptr, testConfig());
  ASSERT_TRUE(c) << c.error().text();
  // The greeting did not offer IDLE, so the capabilities in the tagged login answer must have
  // replaced the earlier ones.
  EXPECT_TRUE((*c)->has("IDLE"));
  (*c)->close();
  server.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "v1 LOGIN \"a\\\"b\\\\c\" {4}");
  EXPECT_EQ(seen[1], "p");  // the literal's own line break
  EXPECT_EQ(seen[2], "x");
}

TEST(HostileLogin, Xoauth2WithoutSaslIrAndAnErrorChallenge) {
  std::vector<std::string> seen;
  ScriptedServer server([&seen](Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n");
    // Without SASL-IR the token cannot travel on the command line: the first reply asks for it,
    // the second is the error challenge, and the NO comes only after the client has answered that.
    for (const char* reply : {"+ \r\n", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", "v1 NO [AUTHENTICATIONFAILED] bad token\r\n"}) {
      auto l = p.readLine();
      if (!l) return;
      seen.push_back(*l);
      p.send(reply);
    }
    p.waitForClose(5s);
  });
  net::xoauth2 sasl("me@example.com", "tok");
  auto c = loginIMAP({"127.0.0.1", server.port(), "none"}, "", "", {}, &sasl, testConfig());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "127.0.0.1 didn't accept the username or password. Reconnect the account and try again.");
  server.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "v1 AUTHENTICATE XOAUTH2");
  // The string is split after \x01 because the "a" of "auth" is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(seen[1], net::base64Encode(std::string("user=me@example.com\x01" "auth=Bearer tok\x01\x01")));
  EXPECT_EQ(seen[2], "");  // the empty answer to the error challenge
}

TEST(HostileCommands, FolderNamesTravelEncodedOnOneLine) {
  std::vector<std::string> seen;
  ScriptedServer server([&seen](Peer& p) {
    p.send(kGreeting);
    auto l = p.readLine();
    if (!l) return;
    seen.push_back(*l);
    p.send("v1 OK created\r\n");
    p.waitForClose(5s);
  });
  auto c = plainClient(server.port());
  ASSERT_TRUE(c->create("x\"\r\nv9 DELETE INBOX"));
  c->close();
  server.join();
  ASSERT_EQ(seen.size(), 1u);
  // The quote is escaped and the CRLF becomes "&AA0ACg-", the modified UTF-7 form of the units
  // 000D and 000A. The text after it stays part of the name and never starts a line.
  EXPECT_EQ(seen[0], "v1 CREATE \"x\\\"&AA0ACg-v9 DELETE INBOX\"");
}

TEST(HostileCommands, ListCarriesReturnSpecialUseOnlyWhenTheServerUnderstandsIt) {
  struct Case {
    const char* caps;
    const char* expected;
  };
  // CHILDREN alone does not bring the RETURN option; LIST-EXTENDED or IMAP4rev2 does.
  for (auto [caps, expected] : {Case{"IMAP4rev1 CHILDREN", "v1 LIST \"\" \"*\""},
                                Case{"IMAP4rev1 LIST-EXTENDED", "v1 LIST \"\" \"*\" RETURN (SPECIAL-USE)"},
                                Case{"IMAP4rev2", "v1 LIST \"\" \"*\" RETURN (SPECIAL-USE)"}}) {
    std::string seen;
    ScriptedServer server([&seen, caps = std::string(caps)](Peer& p) {
      p.send("* OK [CAPABILITY " + caps + "] ready\r\n");
      auto l = p.readLine();
      if (!l) return;
      seen = *l;
      p.send("* LIST (\\HasNoChildren) \"/\" Sent\r\n* LIST (\\Noselect) \"/\" \"&AOQ-\"\r\nv1 OK done\r\n");
      p.waitForClose(5s);
    });
    auto c = plainClient(server.port());
    auto folders = c->list();
    ASSERT_TRUE(folders) << folders.error().text();
    ASSERT_EQ(folders->size(), 2u);
    // "&AOQ-" stands for U+00E4, which is C3 A4 in UTF-8. The folder is listed although it is
    // marked \Noselect.
    EXPECT_EQ((*folders)[1].name, "\xc3\xa4");
    c->close();
    server.join();
    EXPECT_EQ(seen, expected);
  }
}

TEST(HostileCommands, ListBringsEveryFolderStatusInOneAnswerWhenTheServerCanGiveIt) {
  struct Case {
    const char* caps;
    bool askStatus;
    const char* expected;
    bool statusesBack;
  };
  // STATUS is requested only if the caller wants it and the server has LIST-STATUS. HIGHESTMODSEQ
  // is added with CONDSTORE, and SPECIAL-USE depends on LIST-EXTENDED separately.
  for (auto [caps, askStatus, expected, statusesBack] : {
           Case{"IMAP4rev1 LIST-STATUS", true,
                "v1 LIST \"\" \"*\" RETURN (STATUS (MESSAGES UIDNEXT UIDVALIDITY UNSEEN))", true},
           Case{"IMAP4rev1 LIST-EXTENDED LIST-STATUS CONDSTORE", true,
                "v1 LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (MESSAGES UIDNEXT UIDVALIDITY UNSEEN HIGHESTMODSEQ))",
                true},
           Case{"IMAP4rev1 LIST-EXTENDED LIST-STATUS", false, "v1 LIST \"\" \"*\" RETURN (SPECIAL-USE)", false},
           Case{"IMAP4rev1 LIST-EXTENDED", true, "v1 LIST \"\" \"*\" RETURN (SPECIAL-USE)", false},
       }) {
    std::string seen;
    ScriptedServer server([&seen, caps = std::string(caps)](Peer& p) {
      p.send("* OK [CAPABILITY " + caps + "] ready\r\n");
      auto l = p.readLine();
      if (!l) return;
      seen = *l;
      // A server may leave out the status of a folder it could not open, and spell INBOX its way.
      p.send("* LIST (\\HasNoChildren) \"/\" inbox\r\n* STATUS inbox (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 UNSEEN 1)\r\n"
             "* LIST (\\HasNoChildren) \"/\" Sent\r\n* LIST (\\HasNoChildren) \"/\" Lists\r\n"
             "* STATUS Lists (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 5 UNSEEN 0)\r\nv1 OK done\r\n");
      p.waitForClose(5s);
    });
    auto c = plainClient(server.port());
    std::vector<imap::StatusData> statuses;
    // A null pointer means that no statuses are wanted. The script sends its STATUS lines in every
    // case, so the rows without a request check that they are ignored.
    auto folders = c->list(askStatus ? &statuses : nullptr);
    ASSERT_TRUE(folders) << folders.error().text();
    EXPECT_EQ(folders->size(), 3u);
    c->close();
    server.join();
    EXPECT_EQ(seen, expected);
    if (!statusesBack) {
      // STATUS lines nobody asked for are no answer to this command.
      EXPECT_TRUE(statuses.empty());
      continue;
    }
    // The server wrote "inbox", so the lookup must ignore case for this name.
    const auto* inbox = imap::findStatus(statuses, "INBOX");
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->uidNext, 9u);
    EXPECT_EQ(inbox->messages, 3u);
    EXPECT_EQ(imap::findStatus(statuses, "Sent"), nullptr);  // left to a STATUS of its own
    ASSERT_NE(imap::findStatus(statuses, "Lists"), nullptr);
    EXPECT_EQ(imap::findStatus(statuses, "Lists")->uidValidity, 5u);
  }
}

TEST(HostileLink, StalledServerIsClosedByTheWatchdog) {
  ScriptedServer server([](Peer& p) {
    p.send(kGreeting);
    p.readLine();  // NOOP, never answered
    p.waitForClose(5s);
  });
  auto c = plainClient(server.port());
  ASSERT_TRUE(c);
  // The watchdog's 200 ms are far shorter than the client's own timeout of 10 seconds, so it is
  // the watchdog that ends the wait. The link takes over the client, which is reached through it
  // from here on.
  auto link = watch({}, std::move(c), "127.0.0.1", 200ms);
  link->alive();
  auto r = link->client().noop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(link->stalled());
  // The command itself fails with the error of a closed connection; end() replaces it with the
  // sentence for a stalled server.
  auto ended = link->end(fail(r.error()));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "127.0.0.1 stopped answering. Try again later.");
}

}  // namespace
