/*
 * Checks the reading of replies over a loopback connection fed by a scripted server, and the trip
 * of a reply through an Error and back. The first two tests go through replyFrom, which opens a
 * new server and connection for each reply; the last one needs no connection.
 */
#include <gtest/gtest.h>

#include "sync/smtp/reply.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::smtp;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// Feeds `bytes` from a fake server and reads one reply.
Result<smtpReply> replyFrom(const std::string& bytes) {
  ScriptedServer server([&](Peer& p) {
    p.send(bytes);
    p.waitForClose(5s);
  });
  net::ConnectOptions o{.host = "127.0.0.1", .port = server.port(), .security = "none"};
  o.opCap = 5s;
  auto c = net::Connection::open(o);
  if (!c) return fail(c.error());
  auto r = readReply(*c);
  // Closing releases the script from waitForClose before its 5 s are up.
  c->close();
  return r;
}

}  // namespace

TEST(Replies, ReadsSingleAndMultiLineReplies) {
  auto one = replyFrom("250 2.0.0 Ok: queued\r\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->code, 250);
  EXPECT_EQ(one->text(), "2.0.0 Ok: queued");

  auto many = replyFrom("250-mail.test greets you\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->code, 250);
  EXPECT_EQ(many->lines, (std::vector<std::string>{"mail.test greets you", "8BITMIME", "AUTH PLAIN LOGIN"}));

  auto bare = replyFrom("354\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 354);
  EXPECT_EQ(bare->text(), "");
}

TEST(Replies, RefusesMalformedAndOversizedReplies) {
  std::string tooManyLines;
  // 129 lines that each promise another: readReply stops once 128 are in, so no last line is
  // needed to end the case.
  for (std::size_t i = 0; i < kMaxReplyLines + 1; ++i) tooManyLines += "250-x\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool limit;
  } cases[] = {
      {"no code", "hello\r\n", false},
      {"code out of range", "999 what\r\n", false},
      {"codes change mid-reply", "250-first\r\n550 second\r\n", false},
      {"bad separator", "250+x\r\n", false},
      {"over-long line", "250 " + std::string(kMaxReplyLine + 10, 'a') + "\r\n", true},
      {"too many lines", tooManyLines, true},
  };
  for (const auto& c : cases) {
    auto r = replyFrom(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Both kinds of failure are transport errors; kLimitExceeded alone tells a reply that was too
    // big from one that was malformed.
    EXPECT_TRUE(r.error().is(net::kTransport)) << c.name;
    EXPECT_EQ(r.error().is(kLimitExceeded), c.limit) << c.name << ": " << r.error().text();
  }
}

TEST(Replies, ErrorsCarryTheServersCodeAndText) {
  smtpReply reply{550, {"5.1.1 <bob@example.com>: Recipient address rejected", "User unknown"}};
  Error e = replyError(reply);
  EXPECT_EQ(e.text(), "550 5.1.1 <bob@example.com>: Recipient address rejected User unknown");
  for (const Error& carried : {e, e.context("sending")}) {
    auto back = smtpReplyOf(carried);
    ASSERT_TRUE(back) << carried.text();
    EXPECT_EQ(back->code, 550);
    // The two lines come back as one, so text() is compared and not lines. The ": " inside the
    // reply does not cut it, as the search stops at the leading 550.
    EXPECT_EQ(back->text(), "5.1.1 <bob@example.com>: Recipient address rejected User unknown");
  }
  EXPECT_FALSE(smtpReplyOf(Error{"550 looks like a reply but is not marked"}));
}
