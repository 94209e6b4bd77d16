#pragma once
// The hosted service's connector endpoints on the TLS fake: polls are answered from a queue and,
// when it is empty, held open like the real service's idle long poll; result posts are recorded
// and answered with what the test chooses.
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_hosted_service.hpp"
#include "mcp/mcp_manager.hpp"

namespace velmora::agenttest {

using assistant::testing::FakeHostedService;
using assistant::testing::Reply;
using assistant::testing::SeenCall;

inline constexpr const char* kNextPath = "/api/connector/next";
inline constexpr const char* kResultPath = "/api/connector/result";

class HostedJobs {
 public:
  HostedJobs() : fake([this](const SeenCall& c) { return answer(c); }) {}

  // Points the manager's connector at the fake, with timers short enough for tests.
  void configure(mcpManager::Config& config) {
    config.remoteNextURL = std::string(assistant::testing::kServiceBase) + kNextPath;
    config.remoteResultURL = std::string(assistant::testing::kServiceBase) + kResultPath;
    config.remoteWeb = fake.clientOptions();
    config.remoteTimers = timers;
  }

  // The next poll answers exactly this.
  void queue(Reply reply) {
    std::lock_guard lock(mu);
    polls.push_back(std::move(reply));
  }
  void queueJob(const nlohmann::json& job) { queue(assistant::testing::json200({{"job", job}})); }
  // The next result post answers exactly this.
  void queueResultReply(Reply reply) {
    std::lock_guard lock(mu);
    resultReplies.push_back(std::move(reply));
  }

  std::vector<nlohmann::json> results() {
    std::vector<nlohmann::json> out;
    for (const auto& c : fake.calls())
      if (c.path == kResultPath) out.push_back(c.json());
    return out;
  }
  std::vector<SeenCall> polls_seen() {
    std::vector<SeenCall> out;
    for (const auto& c : fake.calls())
      if (c.path == kNextPath) out.push_back(c);
    return out;
  }

  Reply answer(const SeenCall& c) {
    std::lock_guard lock(mu);
    if (c.path == kNextPath) {
      if (!polls.empty()) {
        Reply r = std::move(polls.front());
        polls.pop_front();
        return r;
      }
      return assistant::testing::longPoll({{"job", nullptr}}, idleHold);
    }
    if (c.path == kResultPath) {
      if (!resultReplies.empty()) {
        Reply r = std::move(resultReplies.front());
        resultReplies.pop_front();
        return r;
      }
      return Reply{resultStatus, "{}", {}, {}, {}, false};
    }
    if (onOther) return onOther(c);
    return Reply{404, "", {}, {}, {}, false};
  }

  RemoteTimers timers{std::chrono::milliseconds(1500), std::chrono::milliseconds(3000), std::chrono::milliseconds(2000),
                      std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
  std::chrono::milliseconds idleHold{200};
  int resultStatus = 200;
  std::deque<Reply> resultReplies;  // the next result posts answer these, then `resultStatus`
  std::function<Reply(const SeenCall&)> onOther;
  std::mutex mu;
  std::deque<Reply> polls;
  FakeHostedService fake;  // last: its threads call answer() until it is gone
};

// Polls `done` until it holds or ten seconds pass.
inline bool within(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace velmora::agenttest
