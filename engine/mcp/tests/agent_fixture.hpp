#pragma once
// The agent access service over a real encrypted store with one synchronising account
// ("acc-imap", me@example.com) and a demo account. Mail servers are out of reach here: the
// syncer records what it was asked to do and refuses nothing unless told to (the writes against
// real servers are in mail_writes_test.cpp).
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/routes/mail_syncer.hpp"
#include "testing/unavailable_services.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
#include "mcp/mcp_manager.hpp"
#include "testing/test_client.hpp"

namespace velmora::agenttest {

using Json = nlohmann::json;

class RecordingSyncer : public UnavailableSyncer {
 public:
  Status Send(const Draft& d) override {
    std::lock_guard lock(mu);
    sent.push_back(d);
    if (!refuse.empty()) return fail(Error{refuse});
    return {};
  }
  Result<std::string> SaveDraft(const Draft& d) override {
    std::lock_guard lock(mu);
    saved.push_back(d);
    return "draft-" + std::to_string(saved.size());
  }
  Status DeleteDraft(const std::string& id) override {
    std::lock_guard lock(mu);
    deleted.push_back(id);
    return {};
  }
  std::mutex mu;
  std::vector<Draft> sent, saved;
  std::vector<std::string> deleted;
  std::string refuse;
};

class AgentTest : public mailtest::MailStoreTest {
 protected:
  void SetUp() override {
    mailtest::MailStoreTest::SetUp();
    if (HasFatalFailure()) return;
    mcpManager::Config config;
    config.store = store.get();
    config.sy = &syncer;
    config.dir = (dir / "data").string();
    config.onWrite = [this] { ++notices; };
    config.remoteToken = [this]() -> Result<std::string> { return hostedToken; };
    config.timers = timers;
    manager = std::make_unique<mcpManager>(std::move(config));
  }
  void TearDown() override {
    manager.reset();
    mailtest::MailStoreTest::TearDown();
  }

  void allow(bool enabled, bool write) {
    exec(fmt::format("UPDATE mcp_settings SET enabled = {}, write_enabled = {} WHERE id = 1", enabled ? 1 : 0,
                     write ? 1 : 0));
  }

  Result<std::optional<json::Encoded>> call(const std::string& name, const std::string& arguments,
                                            ToolContext ctx = {}) {
    return manager->callTool(ctx, name, arguments);
  }
  // The value of a call that must succeed.
  Json value(const std::string& name, const std::string& arguments) {
    auto r = call(name, arguments);
    EXPECT_TRUE(r) << name << " " << arguments << ": " << r.error().text();
    if (!r || !*r) return Json();
    return Json::parse((*r)->text, nullptr, false);
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& name, const std::string& arguments) {
    auto r = call(name, arguments);
    EXPECT_FALSE(r) << name << " " << arguments << " succeeded: " << (r && *r ? (*r)->text : "");
    return r ? "" : r.error().text();
  }

  Json locator() {
    std::ifstream in(dir / "data" / "mcp-locator.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Json::parse(text, nullptr, false);
  }
  std::uint16_t bridgePort() {
    std::string url = locator().value("url", "");
    auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  }
  testclient::Answer bridge(const std::string& body, const std::string& token, const std::string& method = "POST",
                            const std::string& target = "/tool") {
    return testclient::call(bridgePort(), method, target, token, body);
  }

  BridgeTimers timers{};
  RecordingSyncer syncer;
  std::atomic<int> notices{0};
  std::string hostedToken;
  std::unique_ptr<mcpManager> manager;
};

}  // namespace velmora::agenttest
