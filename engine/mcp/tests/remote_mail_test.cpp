// A remote send job against the real mail servers: without the job's write grant nothing reaches
// the SMTP server; with it (and the connector switched on, whatever the local write setting) the
// mail is delivered and the receipt posted back.
#include <nlohmann/json.hpp>

#include "mcp/mcp_manager.hpp"
#include "mcp/tests/remote_fixture.hpp"
#include "sync/send/tests/send_fixture.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;
using agenttest::HostedJobs;

// The fixture puts a manager between two ends: HostedJobs hands it jobs, and the syncer of
// SendTest carries its mail to the test servers. Set-up turns the local settings off before the
// manager is built and then switches the remote side on, so a job's `allowWrite` alone decides
// whether it may send. The test runs a refused job first and a granted one after it, and compares
// the posted answers with the mail that was delivered.
class RemoteMail : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    if (HasFatalFailure()) return;
    {
      auto c = store().writer();
      ASSERT_TRUE(c->exec("UPDATE mcp_settings SET enabled = 0, write_enabled = 0 WHERE id = 1"));
    }
    mcpManager::Config config;
    config.store = &store();
    config.sy = syncer.get();
    config.remoteToken = []() -> Result<std::string> { return std::string("tok-mail"); };
    jobs.configure(config);
    manager = std::make_unique<mcpManager>(std::move(config));
    ASSERT_TRUE(manager->setRemoteEnabled(true));
  }
  void TearDown() override {
    // The manager holds plain pointers to the store and syncer of the base fixture, so it has to
    // go before they are torn down.
    manager.reset();
    SendTest::TearDown();
  }
  Json resultFor(const std::string& id) {
    Json found;
    agenttest::within(
        [&] {
          for (const auto& r : jobs.results())
            if (r.value("jobId", "") == id) {
              found = r;
              return true;
            }
          return false;
        },
        std::chrono::seconds(20));
    return found;
  }
  static Json sendJob(const std::string& id, const std::string& requestId, bool allowWrite) {
    Json draft{{"accountId", kSender}, {"to", "carol@example.org"}, {"subject", "Agenda"}, {"body", "Points"}};
    return {{"id", id},
            {"tool", "send_email"},
            {"arguments", {{"requestId", requestId}, {"draft", draft}}},
            {"allowWrite", allowWrite}};
  }

  // Declared before `manager` and so destroyed after it, which keeps the fake alive while the loop
  // can still call it.
  HostedJobs jobs;
  std::unique_ptr<mcpManager> manager;
};

TEST_F(RemoteMail, SendingNeedsTheJobsWriteGrant) {
  jobs.queueJob(sendJob("job-refused", "req-remote-mail1", false));
  auto refused = resultFor("job-refused");
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["result"]["error"],
            "Direct MCP writes are not enabled for this connection. Enable write access in Brisel settings or "
            "reconnect with a write-enabled remote grant.");
  // A mail sent in spite of the refusal would need a moment to arrive, so the empty inbox is
  // checked only after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(delivered().empty());

  jobs.queueJob(sendJob("job-sent", "req-remote-mail2", true));
  auto sent = resultFor("job-sent");
  EXPECT_EQ(sent["isError"], false) << sent.dump();
  EXPECT_EQ(sent["result"]["status"], "completed") << sent.dump();
  // Exactly one mail counts, which also rules out a late one from the refused job.
  EXPECT_TRUE(eventually([&] { return delivered().size() == 1; }));
}

}  // namespace
}  // namespace velmora::testing
