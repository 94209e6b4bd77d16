#pragma once
// The task and reminder routes served over real loopback HTTP, behind the engine's guard, from
// a real encrypted store with one synchronising account ("me@example.com") and its folders.
// The routes' clock is the fixture's, so due times can be passed without waiting.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/http/guard.hpp"
#include "core/http/server.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
#include "planner/followups/followup_routes.hpp"
#include "planner/tasks/task_routes.hpp"
#include "testing/test_client.hpp"

namespace velmora::testing {

class PlannerFront : public mailtest::MailStoreTest {
 protected:
  static constexpr const char* kToken = "PLANNERTOKEN2345";

  void SetUp() override {
    mailtest::MailStoreTest::SetUp();
    if (HasFatalFailure()) return;
    setNow("2026-01-10T09:00:00Z");
    taskRoutes(router, *store);
    followUpRoutes(router, *store, [this] { return std::chrono::system_clock::time_point(clockNow.load()); });
    server = std::make_unique<http::Server>(
        http::withAuth(http::desktopOrigins(), std::string("Bearer ") + kToken, router.handler()));
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->serve(); });
  }
  void TearDown() override {
    if (server) server->close();
    if (serving.joinable()) serving.join();
    server.reset();
    mailtest::MailStoreTest::TearDown();
  }

  testclient::Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testclient::call(server->port(), method, target, kToken, body);
  }

  // The routes' current time, as RFC 3339 text.
  void setNow(const std::string& rfc3339) {
    auto t = parseRFC3339(rfc3339);
    ASSERT_TRUE(t) << rfc3339;
    clockNow.store(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t).time_since_epoch());
  }

  std::atomic<std::chrono::system_clock::duration> clockNow{};
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

}  // namespace velmora::testing
