/*
 * Drives the server over real sockets with clients that are slow, silent, broken or hostile, and
 * checks that it answers or closes them within its limits and goes on serving others. Handlers run
 * while the test thread plays the client, so the two sides meet through latches, atomics or a
 * mutex; these are declared before the server because it is destroyed first and its handlers may
 * use them until then. Two tests lower the descriptor limit of the whole process and have to put
 * it back before they judge the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

#include "core/http/respond.hpp"
#include "core/http/server.hpp"
#include "core/http/tests/test_client.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::RunningServer;

// The header and idle limits are equal here and both lie below the whole-request limit. Tests that
// must know which limit closed a connection raise the others.
ServerLimits shortLimits() {
  ServerLimits l;
  l.headerTimeout = 300ms;
  l.requestTimeout = 600ms;
  l.idleTimeout = 300ms;
  return l;
}

void hello(ResponseWriter& w, Request& r) { plainText(w, 200, "hello " + r.method + " " + r.body); }

// Waits until the request's stop token is set (or a long safety bound passes).
bool waitForStop(const std::stop_token& stop, std::chrono::milliseconds bound = 10s) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies cv and the predicate stays false, so the wait ends only when the token is set
  // or the bound has passed. The comma drops the result of the wait, which is the predicate's, and
  // returns the state of the token instead.
  return cv.wait_for(lock, stop, bound, [] { return false; }), stop.stop_requested();
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server(hello);
  Client c(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(testing::requestText("POST", "/x", "n" + std::to_string(i), {})));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "hello POST n" + std::to_string(i) + "\n");
  }
  // Two pipelined requests are answered in order.
  ASSERT_TRUE(c.send(testing::requestText("GET", "/1", "", {}) + testing::requestText("GET", "/2", "", {})));
  EXPECT_EQ(c.read()->status, 200);
  EXPECT_EQ(c.read()->status, 200);
}

TEST(Server, SlowOrSilentHeadersAreClosed) {
  RunningServer server(hello, shortLimits());
  Client silent(server.port());
  Client slow(server.port());
  // The blank line that ends a header is missing, so this client runs into the header limit. The
  // silent one has sent no byte and falls to the idle limit.
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent.closedWithin(5s));
  EXPECT_TRUE(slow.closedWithin(5s));
  EXPECT_EQ(slow.received(), "");
}

TEST(Server, SlowBodyIsClosedAtTheWholeRequestLimit) {
  RunningServer server(hello, shortLimits());
  Client c(server.port());
  // The header is complete and 7 of the 10 promised bytes never come, so the 600 ms for the whole
  // request have to end this one.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(c.closedWithin(5s));
  EXPECT_EQ(c.received(), "");
}

TEST(Server, IdleKeptAliveConnectionIsClosed) {
  RunningServer server(hello, shortLimits());
  Client c(server.port());
  ASSERT_TRUE(c.send(testing::requestText("GET", "/", "", {})));
  ASSERT_TRUE(c.read().has_value());
  EXPECT_TRUE(c.closedWithin(5s));
}

TEST(Server, OversizedHeaderIsRefused) {
  RunningServer server(hello);
  Client c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n");
  auto a = c.read();
  // The server may close while input is still unread, and TCP can then reset the connection and
  // lose the answer. A missing 431 is therefore accepted, but the close is not optional.
  if (a) {
    EXPECT_EQ(a->status, 431);
  }
  EXPECT_TRUE(c.closedWithin(5s));
  // A header just under the limit is fine.
  auto ok = testing::exchange(server.port(), "GET", "/", {}, {{"X-Big", std::string(7 * 1024, 'a')}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
}

TEST(Server, OversizedBodiesAreFlaggedNotBuffered) {
  ServerLimits l;
  l.maxBodyBytes = 1000;
  std::atomic<int> flagged = 0;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        // Counted before the answer is written, so the count is up to date once the client has
        // read its answer.
        if (r.bodyTooLarge && r.body.empty()) ++flagged;
        plainText(w, 200, r.bodyTooLarge ? "too large" : "size " + std::to_string(r.body.size()));
      },
      l);
  auto exact = testing::exchange(server.port(), "POST", "/", std::string(1000, 'a'));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body, "size 1000\n");
  auto over = testing::exchange(server.port(), "POST", "/", std::string(200000, 'a'));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->body, "too large\n");
  EXPECT_EQ(over->headers.get("Connection"), "close");
  // A chunked body that grows past the cap is caught as well.
  Client c(server.port());
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 12c is hexadecimal for 300, so the five chunks carry 1500 bytes and the fourth one passes the
  // cap of 1000 at 1200. No Content-Length announces this, so the size shows only while the chunks
  // are read.
  for (int i = 0; i < 5; ++i) chunked += "12c\r\n" + std::string(300, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  c.send(chunked);
  auto a = c.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "too large\n");
  EXPECT_EQ(flagged.load(), 2);
}

TEST(Server, StreamsOutliveTheRequestLimitAndReachTheClientAtOnce) {
  RunningServer server(
      [](ResponseWriter& w, Request& r) {
        w.header().set("Content-Type", "text/event-stream");
        w.write(": connected\n\n");
        w.flush();
        std::this_thread::sleep_for(900ms);  // past the whole-request limit of 600 ms
        w.write("event: change\ndata: {}\n\n");
        w.flush();
        // Returning at once would end the stream. The client is destroyed before the server when
        // the test ends, and its leaving sets the token and cuts this wait short.
        waitForStop(r.stop, 2s);
      },
      shortLimits());
  Client c(server.port());
  ASSERT_TRUE(c.send(testing::requestText("GET", "/events", "", {})));
  // 800 ms is less than the 900 ms the handler sleeps, so the first piece has to leave on its own
  // flush and not together with the second.
  EXPECT_TRUE(c.readUntil(": connected\n\n", 800ms));
  EXPECT_TRUE(c.readUntil("event: change\ndata: {}\n\n", 5s));
  EXPECT_NE(c.received().find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(Server, ClientGoingAwaySetsTheStopToken) {
  std::atomic<bool> stopped = false;
  std::latch started(1);
  RunningServer server([&](ResponseWriter& w, Request& r) {
    w.write("open\n");
    w.flush();
    // Only after this may the client leave; otherwise its connection could be gone before the
    // handler has started.
    started.count_down();
    stopped = waitForStop(r.stop);
  });
  {
    Client c(server.port());
    ASSERT_TRUE(c.send(testing::requestText("GET", "/events", "", {})));
    started.wait();
  }
  // Looks for up to 5 s, less than the 10 s bound of waitForStop. That bound running out would
  // leave stopped false, so it cannot pass for a stop.
  for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
}

TEST(Server, CloseEndsOpenStreamsAndTheListener) {
  std::atomic<int> stoppedStreams = 0;
  std::latch started(3);
  // Held by pointer so that the test can destroy the server at a chosen moment and still try its
  // port afterwards.
  auto server = std::make_unique<RunningServer>([&](ResponseWriter& w, Request& r) {
    w.write("open\n");
    w.flush();
    started.count_down();
    if (waitForStop(r.stop)) ++stoppedStreams;
  });
  auto port = server->port();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(testing::requestText("GET", "/events", "", {}));
  }
  // Sends nothing, so that close() is also checked on a connection without a running handler.
  Client idle(port);
  started.wait();
  server->server().close();
  for (auto& c : clients) EXPECT_TRUE(c->closedWithin(5s));
  EXPECT_TRUE(idle.closedWithin(5s));
  server->stop();
  EXPECT_TRUE(server->serveEndedCleanly());
  server.reset();  // waits for every connection, so every handler has returned
  EXPECT_EQ(stoppedStreams.load(), 3);
  EXPECT_FALSE(testing::exchange(port, "GET", "/").has_value());
}

TEST(Server, SlowHandlersDoNotStallOthers) {
  constexpr int kClients = 48;
  std::latch all(kClients);
  RunningServer server([&](ResponseWriter& w, Request&) {
    all.count_down();
    // Every handler waits until all of them run at once; serial handling would never get there.
    bool together = all.try_wait();
    // try_wait may report false even when the count is zero, and polling covers that as well as
    // late arrivals. After about 10 s the handler gives up and answers 500, so a server that works
    // serially fails the test without hanging it.
    for (int i = 0; i < 1000 && !together; ++i) {
      std::this_thread::sleep_for(10ms);
      together = all.try_wait();
    }
    plainText(w, together ? 200 : 500, "done");
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    // All the requests have to go out before the first answer is read, since no handler succeeds
    // until the 48th has started.
    ASSERT_TRUE(clients.back()->send(testing::requestText("GET", "/slow", "", {})));
  }
  for (auto& c : clients) {
    auto a = c->read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
}

TEST(Server, MalformedInputNeverStopsTheServer) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    hello(w, r);
  });
  // The entry that begins with a zero byte states its length of 7, because a plain literal would
  // end at that byte. The last entry is a well-formed request whose handler throws, and it too
  // must end in an error or a close.
  const std::string garbage[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET relative HTTP/1.1\r\n\r\n",
      std::string("\x00\xff\xfe\r\n\r\n", 7),
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "GET /throw HTTP/1.1\r\n\r\n",
  };
  for (const auto& g : garbage) {
    Client c(server.port());
    c.send(g);
    auto a = c.read();
    if (a) {
      EXPECT_GE(a->status, 400) << g;
    }
    EXPECT_TRUE(c.closedWithin(5s)) << g;
  }
  // Random bytes after a plausible start, and requests cut off at every kind of place.
  std::mt19937 rng(20240601);
  std::string valid = testing::requestText("POST", "/x?a=1", "{\"to\":\"y\"}", {{"Origin", "velmora://localhost"}});
  for (int i = 0; i < 120; ++i) {
    Client c(server.port());
    std::string input;
    // Even rounds send a cut-off request followed by 40 random bytes, odd rounds the whole request
    // with one byte replaced. The fixed seed gives the same inputs on every run.
    if (i % 2 == 0) {
      input = valid.substr(0, rng() % valid.size());
      for (int k = 0; k < 40; ++k) input += static_cast<char>(rng() & 0xFF);
    } else {
      input = valid;
      input[rng() % input.size()] = static_cast<char>(rng() & 0xFF);
    }
    c.send(input);
    // Either an answer or a close; never a hang past the read limits, never a crash.
    c.closedWithin(50ms);
  }
  auto ok = testing::exchange(server.port(), "GET", "/still-here");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
}

TEST(Server, Http10AnswersAndExpectContinue) {
  RunningServer server(hello);
  Client old(server.port());
  // An HTTP/1.0 request needs no Host header, and without a keep-alive request its connection ends
  // after the answer.
  old.send("GET /old HTTP/1.0\r\n\r\n");
  auto a = old.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "hello GET \n");
  EXPECT_TRUE(old.closedWithin(5s));

  Client c(server.port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The client holds back its body until this interim answer comes. If the server waited for the
  // body first, neither side would move.
  ASSERT_TRUE(c.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  c.send("ok");
  ASSERT_TRUE(c.readUntil("hello POST ok\n"));
}

// Local processes the engine cannot trust: none of them may keep it from serving the real client.

TEST(HostileClients, RefusedTokenOrOriginEndsTheConnection) {
  struct Case {
    int status;
    bool closes;
  };
  for (auto [status, closes] : {Case{401, true}, Case{403, true}, Case{404, false}, Case{200, false}}) {
    SCOPED_TRACE(status);
    RunningServer server([status](ResponseWriter& w, Request&) { plainText(w, status, "answer"); });
    Client c(server.port());
    ASSERT_TRUE(c.send(testing::requestText("GET", "/accounts", "", {})));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->headers.get("Connection") == "close", closes);
    // A close is given up to 5 s, while a connection that should stay open is watched for just 200
    // ms, since that wait is always spent in full when the test passes.
    EXPECT_EQ(c.closedWithin(closes ? 5000ms : 200ms), closes);
  }
}

TEST(HostileClients, ConnectionsPastTheCapAreRefusedClearlyWhenNoneCanGiveWay) {
  ServerLimits limits = shortLimits();
  // Raised so that these limits do not interfere with the held requests while the cap is being
  // filled.
  limits.headerTimeout = 10s;
  limits.requestTimeout = 10s;
  limits.maxConnections = 3;
  // m guards entered and release. The handlers and the test wait on the same condition variable,
  // so each change is announced with notify_all.
  std::mutex m;
  std::condition_variable changed;
  int entered = 0;
  bool release = false;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          std::unique_lock lock(m);
          ++entered;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        }
        hello(w, r);
      },
      limits);
  // Every place is taken by a connection being answered: none of them may be closed for another.
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(holders.back()->send(testing::requestText("GET", "/hold", "", {})));
  }
  {
    std::unique_lock lock(m);
    // All three must be inside the handler before the fourth client connects, as a connection not
    // yet being answered could be closed in its favour.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 3; }));
  }
  Client extra(server.port());
  ASSERT_TRUE(extra.send(testing::requestText("GET", "/", "", {})));
  auto refused = extra.read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many connections");
  EXPECT_TRUE(extra.closedWithin(5s));

  {
    std::lock_guard lock(m);
    release = true;
  }
  changed.notify_all();
  for (auto& h : holders) ASSERT_TRUE(h->read().has_value());
  // Answered, the held connections can give way to a new one.
  auto after = testing::exchange(server.port(), "GET", "/after");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

TEST(HostileClients, ConnectionsThatNeverShowedTheTokenGiveWayOldestFirst) {
  ServerLimits limits = shortLimits();
  limits.headerTimeout = 10s;
  limits.requestTimeout = 10s;
  // With all the time limits at 10 s, a close seen within 5 s can only come from the cap of 3.
  limits.idleTimeout = 10s;
  limits.maxConnections = 3;
  RunningServer server(
      [](ResponseWriter& w, Request& r) {
        // This flag, set by the handler, is how the server learns which connection has shown the
        // token.
        r.authenticated = r.headers.get("Authorization") == "Bearer t";
        hello(w, r);
      },
      limits);
  const std::vector<std::pair<std::string, std::string>> token{{"Authorization", "Bearer t"}};
  // Opened first and so the oldest of all: going by age alone would close this one. Together with
  // unfinished and silent it fills the three places.
  Client proven(server.port());
  ASSERT_TRUE(proven.send(testing::requestText("GET", "/", "", token)));
  ASSERT_EQ(proven.read()->status, 200);
  Client unfinished(server.port());
  ASSERT_TRUE(unfinished.send("POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  Client silent(server.port());

  // Each newcomer takes the place of the oldest connection without the token, never the proven one.
  struct Step {
    const char* newcomer;
    Client* closed;
  } steps[] = {{"first", &unfinished}, {"second", &silent}};
  // Newcomers stay connected. After the first, the places belong to proven, silent and that
  // newcomer, so the second has to push out silent, the older of the two without the token.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.newcomer);
    newcomers.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(newcomers.back()->send(testing::requestText("GET", "/", "", {})));
    auto a = newcomers.back()->read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(step.closed->closedWithin(5s));
  }
  ASSERT_TRUE(proven.send(testing::requestText("GET", "/still", "", token)));
  auto kept = proven.read();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->body, "hello GET \n");
}

// A browser opens connections before it needs them and writes on one whenever it does: one that
// has said nothing for longer than a request may take is still answered, and its header limit
// counts from its first byte. Only the idle limit ends it.
TEST(Server, AConnectionOpenedAheadOfNeedIsAnsweredWhenItSpeaks) {
  ServerLimits limits = shortLimits();
  limits.idleTimeout = 3s;
  RunningServer server(hello, limits);
  Client early(server.port());
  Client silent(server.port());
  // Past the header and the whole-request limits, measured from the opening.
  EXPECT_FALSE(early.closedWithin(limits.requestTimeout + limits.headerTimeout));
  ASSERT_TRUE(early.send("GET /late HTTP/1.1\r\n"));
  // Another 150 ms, half the header limit, with the header still incomplete. A limit counted from
  // the opening would already have ended the connection.
  EXPECT_FALSE(early.closedWithin(limits.headerTimeout / 2));
  ASSERT_TRUE(early.send("Host: x\r\n\r\n"));
  auto a = early.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(silent.closedWithin(limits.idleTimeout * 2));
}

TEST(HostileClients, RequestWithoutItsHangUpWatcherIsRefused) {
  std::atomic<int> handled = 0;
  RunningServer server([&](ResponseWriter& w, Request& r) {
    ++handled;
    hello(w, r);
  });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for exactly two more descriptors: the client's socket and the server's end of it, so
  // the watcher of the request cannot be made.
  int lowest = ::dup(0);
  // dup takes the lowest free number, and the limit set below is one above the highest number
  // allowed. If lowest is 9 the limit becomes 11, which leaves 9 and 10.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<testing::Answer> a;
  bool closed = false;
  {
    Client c(server.port());
    // An ASSERT would return from the test with the lowered limit still in force for the whole
    // process. The results are therefore kept outside the block and judged after the limit is
    // restored.
    if (c.send(testing::requestText("GET", "/events", "", {}))) {
      a = c.read();
      closed = c.closedWithin(5s);
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 503);
  EXPECT_TRUE(closed);
  // The refusal has to come before the handler, which without a watcher would not learn that its
  // client has left.
  EXPECT_EQ(handled.load(), 0);
  auto after = testing::exchange(server.port(), "GET", "/");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

TEST(HostileClients, RunningOutOfDescriptorsIsLoggedOncePerEpisode) {
  RunningServer server(hello);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ::testing::internal::CaptureStderr();
  std::optional<testing::Answer> a;
  {
    // The client's socket takes the last descriptor allowed: the server cannot accept it.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The kernel completes the connection in the listen queue, so connecting and sending succeed
    // although the server has no descriptor left to accept it with.
    Client c(server.port());
    ASSERT_TRUE(c.send(testing::requestText("GET", "/", "", {})));
    std::this_thread::sleep_for(400ms);  // several rounds of the accept loop
    // With the limit back, the waiting connection can be accepted, and the request it sent earlier
    // gets its answer.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    a = c.read();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  std::size_t failures = 0;
  // Each search starts one past the last hit, so this counts every mention. Accepting failed for
  // about 400 ms, yet just one line may say so.
  for (std::size_t at = log.find("accept error"); at != std::string::npos; at = log.find("accept error", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_NE(log.find("accepting connections again"), std::string::npos) << log;
}

TEST(HostileClients, BodyWhoseLastCodingIsNotChunkedIsRefused) {
  std::atomic<int> handled = 0;
  RunningServer server([&](ResponseWriter& w, Request& r) {
    ++handled;
    hello(w, r);
  });
  // Without chunked as the last coding the end of the body cannot be known. The third entry
  // spreads the codings over two header lines, which HTTP reads as one list: chunked, identity.
  for (const char* codings : {"gzip", "chunked, gzip", "chunked\r\nTransfer-Encoding: identity"}) {
    SCOPED_TRACE(codings);
    Client c(server.port());
    // The bytes after the header look like a request of their own. Taking them for one would
    // produce a second answer, which the last check in the loop looks for.
    ASSERT_TRUE(c.send(std::string("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + codings +
                       "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 400);
    EXPECT_TRUE(c.closedWithin(5s));
    EXPECT_EQ(c.received().find("HTTP/1.1"), std::string::npos) << "a second answer: " << c.received();
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HostileClients, FieldsOfAChunkedTrailerAreNoHeaders) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    plainText(w, 200, "auth=" + r.headers.get("Authorization") + " body=" + r.body);
  });
  Client c(server.port());
  // The client announces Authorization as a trailer and then sends it after the last chunk. The
  // handler must still find the header absent, and the body must hold "hi" alone.
  ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: x\r\nTrailer: Authorization\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\nhi\r\n0\r\nAuthorization: Bearer TOKEN\r\n\r\n"));
  auto a = c.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "auth= body=hi\n");
}

TEST(HostileClients, HeadOfAStreamEndsAfterTheHeader) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    if (r.path != "/events") return hello(w, r);
    w.header().set("Content-Type", "text/event-stream");
    w.write(": connected\n\n");
    w.flush();
    // The loop ends on the stop token, so a HEAD request would keep this handler and its
    // connection busy if the server did not end the stream itself while the client stays
    // connected.
    while (!waitForStop(r.stop, 50ms)) {
      w.write(": ping\n\n");
      w.flush();
    }
  });
  Client c(server.port());
  ASSERT_TRUE(c.send(testing::requestText("HEAD", "/events", "", {})));
  auto head = c.read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
  // The same connection answers the next request: the stream did not keep running.
  ASSERT_TRUE(c.send(testing::requestText("GET", "/next", "", {})));
  auto next = c.read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "hello GET \n");
}

TEST(Server, ListenRefusesMalformedAddresses) {
  Server s(hello);
  EXPECT_FALSE(s.listen("127.0.0.1:notaport").has_value());
  EXPECT_FALSE(s.listen("127.0.0.1").has_value());
  // Port 0 lets the system choose a free port. The two refused addresses above must leave the
  // server able to listen.
  ASSERT_TRUE(s.listen("127.0.0.1:0").has_value());
  EXPECT_NE(s.port(), 0);
  Server other(hello);
  EXPECT_FALSE(other.listen("127.0.0.1:" + std::to_string(s.port())).has_value());

  // The handler may be given after the listener is bound; connections wait in the queue meanwhile.
  Client early(s.port());
  ASSERT_TRUE(early.send(testing::requestText("GET", "/late", "", {})));
  s.setHandler([](ResponseWriter& w, Request&) { plainText(w, 200, "late routes"); });
  // serve() keeps its thread until close() is called, so it runs beside the test, and close() has
  // to come before join() or the join would not return.
  std::thread serving([&] { (void)s.serve(); });
  auto a = early.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "late routes\n");
  s.close();
  serving.join();
}

}  // namespace
}  // namespace velmora::http
