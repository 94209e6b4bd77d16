// The engine's request limits: the values it configures, and its server holding each client to
// the limit of what that client is doing, never to the limit of another stage. The server runs
// here on the engine's limits with every time limit shortened by one factor, so the idle limit
// shows without a minute's wait.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/request_limits.hpp"
#include "core/http/respond.hpp"
#include "core/http/tests/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(EngineRequestLimits, AreTheConfiguredOnes) {
  const http::ServerLimits limits = engineRequestLimits();
  struct Case {
    const char* limit;
    long long configured;
    long long expected;
  };
  const Case cases[] = {
      {"header within (ms)", milliseconds(limits.headerTimeout).count(), 5'000},
      {"whole request within (ms)", milliseconds(limits.requestTimeout).count(), 15'000},
      {"idle kept-alive connection (ms)", milliseconds(limits.idleTimeout).count(), 60'000},
      {"header bytes", static_cast<long long>(limits.maxHeaderBytes), 8'192},
  };
  for (const Case& c : cases) EXPECT_EQ(c.configured, c.expected) << c.limit;
}

constexpr int kShorter = 5;

http::ServerLimits shortenedEngineLimits() {
  http::ServerLimits limits = engineRequestLimits();
  limits.headerTimeout /= kShorter;
  limits.requestTimeout /= kShorter;
  limits.idleTimeout /= kShorter;
  return limits;
}

void hello(http::ResponseWriter& w, http::Request&) { http::plainText(w, 200, "hello"); }

TEST(EngineRequestLimits, EachStageIsClosedAtItsOwnLimit) {
  const http::ServerLimits limits = shortenedEngineLimits();
  const Clock::duration header = limits.headerTimeout, request = limits.requestTimeout, idle = limits.idleTimeout;
  http::testing::RunningServer server(hello, limits);
  struct Case {
    const char* name;
    // What the client sends on its new connection; false when that already failed.
    std::function<bool(http::testing::Client&)> act;
    // The connection is closed no earlier than `from` after it was opened, and before `before`.
    Clock::duration from, before;
  };
  const std::vector<Case> cases = {
      // A browser's connection opened ahead of need is as good as a kept-alive one.
      {"a connection that sends nothing", [](auto&) { return true; }, idle, 2 * idle},
      {"a header that stops half-way", [](auto& c) { return c.send("GET / HTTP/1.1\r\nHost: x\r\n"); }, header,
       request},
      {"a body that stops half-way",
       [](auto& c) { return c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"); }, request, idle},
      {"a kept-alive connection after its answer",
       [](auto& c) { return c.send(http::testing::requestText("GET", "/", "", {})) && c.read().has_value(); }, idle,
       2 * idle},
  };
  // Every case on a connection of its own at once, each timed from its own opening.
  std::vector<std::future<std::optional<Clock::duration>>> closes;
  for (const Case& c : cases) {
    closes.push_back(std::async(std::launch::async, [&server, &c]() -> std::optional<Clock::duration> {
      const auto opened = Clock::now();
      http::testing::Client client(server.port());
      if (!c.act(client)) return std::nullopt;
      // Bounded apart from the limits, so that limits loosened by mistake fail instead of hanging.
      if (!client.closedWithin(std::min(std::chrono::duration_cast<milliseconds>(c.before * 2), milliseconds(30s))))
        return std::nullopt;
      return Clock::now() - opened;
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto closed = closes[i].get();
    ASSERT_TRUE(closed.has_value()) << cases[i].name;
    EXPECT_GE(*closed, cases[i].from) << cases[i].name;
    EXPECT_LT(*closed, cases[i].before) << cases[i].name;
  }
}

TEST(EngineRequestLimits, HeadersPastTheirSizeAreRefusedAtOnce) {
  const http::ServerLimits limits = shortenedEngineLimits();
  http::testing::RunningServer server(hello, limits);
  // A header's size counts its fields up to the blank line that ends them; the request line is
  // not counted.
  const std::string requestLine = "GET / HTTP/1.1\r\n", fields = "Host: x\r\nX-Fill: ";
  auto headerOf = [&](std::size_t size) {
    return requestLine + fields + std::string(size - fields.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::size_t bytes;
    int status;
  };
  for (const Case c : {Case{limits.maxHeaderBytes, 200}, Case{limits.maxHeaderBytes + 1, 431}}) {
    http::testing::Client client(server.port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send(headerOf(c.bytes))) << c.bytes;
    const auto answer = client.read();
    ASSERT_TRUE(answer.has_value()) << c.bytes;
    EXPECT_EQ(answer->status, c.status) << c.bytes;
    // Refused for its size, not left to run into the header's time limit.
    EXPECT_LT(Clock::now() - sent, limits.headerTimeout) << c.bytes;
  }
}

}  // namespace
}  // namespace velmora
