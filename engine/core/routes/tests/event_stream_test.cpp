#include "testing/route_fixture.hpp"

using namespace velmora;
using velmora::testing::EngineFront;

namespace {

class StreamFront : public EngineFront {
 protected:
  int pingMillis() const override { return 50; }
  // Short read limits: an open stream must outlive them.
  http::ServerLimits limits() const override {
    http::ServerLimits l;
    l.headerTimeout = l.requestTimeout = l.idleTimeout = std::chrono::milliseconds(100);
    return l;
  }
  // Opens GET /events and returns the socket once the stream has started.
  int open(std::string& seen) {
    int fd = testclient::connectTo(port);
    std::string text = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + velmora::testing::kToken +
                       "\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    testclient::readUntil(fd, ": connected\n\n", seen);
    return fd;
  }
  // Waits (bounded) until the hub holds `n` streams.
  bool streamsBecome(std::size_t n) {
    for (int i = 0; i < 500 && hub->streamCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hub->streamCount() == n;
  }
};

}  // namespace

TEST_F(StreamFront, StreamStartsConnectedThenCarriesEventsAndPings) {
  for (int i = 1; i <= 3; ++i) hub->Mail({NewMail{"a1", "t" + std::to_string(i), "Marta", "s", "", {}, {}}});
  std::string seen;
  int fd = open(seen);
  ASSERT_GE(fd, 0);
  auto body = seen.substr(seen.find("\r\n\r\n") + 4);
  // The first bytes of the stream are the connected comment (after any chunk size line).
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(seen.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_EQ(seen.find("no-store"), std::string::npos);
  EXPECT_LT(body.find(": connected\n\n"), 8u);

  // Waiting mail arrives first, in order; then signals and pings.
  testclient::readUntil(fd, "\"threadId\":\"t3\"", seen);
  EXPECT_LT(seen.find("\"threadId\":\"t1\""), seen.find("\"threadId\":\"t3\""));
  EXPECT_NE(seen.find("event: mail\ndata: [{\"accountId\":\"a1\""), std::string::npos);
  ASSERT_TRUE(streamsBecome(1));
  // Well past every read limit of the server, the stream is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  hub->Publish();
  testclient::readUntil(fd, "event: change\ndata: {}\n\n", seen);
  EXPECT_NE(seen.find("event: change\ndata: {}\n\n"), std::string::npos);
  hub->Tools();
  testclient::readUntil(fd, "event: tools\ndata: {}\n\n", seen);
  testclient::readUntil(fd, ": ping\n\n", seen);
  EXPECT_NE(seen.find(": ping\n\n"), std::string::npos);

  // A second stream gets the live notices too.
  std::string seen2;
  int fd2 = open(seen2);
  ASSERT_TRUE(streamsBecome(2));
  hub->Progress();
  testclient::readUntil(fd, "event: progress", seen);
  testclient::readUntil(fd2, "event: progress", seen2);
  EXPECT_NE(seen2.find("event: progress"), std::string::npos);
  EXPECT_EQ(seen2.find("event: mail"), std::string::npos);

  // A client that leaves is removed from the hub.
  ::close(fd);
  EXPECT_TRUE(streamsBecome(1));
  ::close(fd2);
  EXPECT_TRUE(streamsBecome(0));
}

TEST_F(StreamFront, ClosingTheServerEndsOpenStreams) {
  std::string seen;
  int fd = open(seen);
  ASSERT_TRUE(streamsBecome(1));
  server->close();
  EXPECT_TRUE(streamsBecome(0));
  ::close(fd);
}

TEST_F(StreamFront, AWriterThatCannotStreamAnswers500) {
  auto a = router->serveInProcess("GET", "/events", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "streaming unsupported\n");
  EXPECT_EQ(hub->streamCount(), 0u);
}
