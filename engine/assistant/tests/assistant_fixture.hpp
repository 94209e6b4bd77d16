#pragma once
// An assistant service wired to the fake hosted service, an in-memory keychain that can be told
// to fail, and a clock the test moves; requests go through the real router in process.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "assistant/assistant_service.hpp"
#include "testing/fake_hosted_service.hpp"
#include "core/keys/scripted_keychain.hpp"

namespace velmora::assistant::testing {

// A keychain whose reads can be slowed down, so that overlapping read-change-write sequences
// really overlap.
class TestKeychain : public ScriptedKeychain {
 public:
  std::atomic<int> readDelayMs{0};
  Result<std::string> read(std::string_view service, std::string_view account) override {
    if (int ms = readDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ScriptedKeychain::read(service, account);
  }
};

class AssistantFixture : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  // Rebuilds the service with the given configuration changes applied.
  void build(std::function<void(AssistantConfig&)> adjust,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    service = std::make_unique<HostedService>(kServiceBase, fake.clientOptions(), timeout);
    AssistantConfig config;
    config.store = store;
    config.keychain = keychain;
    config.service = service.get();
    config.refreshRemote = [this] { ++refreshes; };
    config.disconnectRemote = [this] { ++disconnects; };
    config.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); };
    if (adjust) adjust(config);
    assistant = std::make_unique<AssistantService>(std::move(config));
    router = http::Router();
    assistant->routes(router);
  }

  http::InProcessAnswer call(std::string_view method, std::string_view target, std::string body = "") {
    return router.serveInProcess(method, target, std::move(body));
  }
  static nlohmann::json parsed(const http::InProcessAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }
  static std::string errorOf(const http::InProcessAnswer& a) {
    auto j = parsed(a);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + a.body + ">";
  }
  std::optional<std::string> stored(const char* item) {
    auto v = keychain->MemoryKeychain::read(kKeychainService, item);
    if (!v) return std::nullopt;
    return *v;
  }

  FakeHostedService fake;
  std::shared_ptr<TestKeychain> keychain = std::make_shared<TestKeychain>();
  Store* store = nullptr;
  std::unique_ptr<HostedService> service;
  std::unique_ptr<AssistantService> assistant;
  http::Router router;
  std::atomic<int> refreshes{0}, disconnects{0};
  std::atomic<std::int64_t> now{1'800'000'000};
};

}  // namespace velmora::assistant::testing
