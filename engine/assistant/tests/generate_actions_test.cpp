// POST /ai/generate with actions, against the TLS fake of the hosted service, Dovecot and the
// loopback SMTP server: a request id is claimed once, replayed from its receipt, and brought up to
// date after a confirmation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "assistant/assistant_service.hpp"
#include "testing/fake_hosted_service.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
#include "sync/send/tests/send_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

using Json = nlohmann::json;
const std::string kToken = "stored-token-0123456789abcdef";

// Runs the generate route on a real store, with sending wired through the syncer, so a confirmed
// action ends as a message at the SMTP server. The hosted service is the part that is scripted.
class GenerateActions : public velmora::testing::SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below would use a fixture that is half built.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(keychain->write(kKeychainService, kTokenItem, kToken));
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    // This message gives the tests a thread to act on. The id that the store assigns to it is used
    // as the request's threadId and as the sourceID of the scripted actions.
    auto first = store().addMessage(mailtest::incoming(
        {.id = "<ask@x>", .subject = "Lunch?", .minute = 1, .from = "bob@example.org", .to = {"alice@example.com"}},
        velmora::testing::kSender, inbox));
    ASSERT_TRUE(first) << first.error().text();
    thread = first->threadId;
    hosted = std::make_unique<HostedService>(kServiceBase, fake.clientOptions(), std::chrono::seconds(5));
    AssistantConfig config;
    config.store = &store();
    config.keychain = keychain;
    config.service = hosted.get();
    config.wake = [this](const std::string& id) { syncer->Wake(id); };
    config.saveDraft = [this](const Draft& d) { return syncer->SaveDraft(d); };
    config.send = [this](const Draft& d) { return syncer->Send(d); };
    config.changed = [this] { ++changes; };
    // The configuration is moved from, so every callback must be set above this line.
    assistant = std::make_unique<AssistantService>(std::move(config));
    assistant->routes(router);
  }
  void TearDown() override {
    // The assistant goes first because it holds the address of the store and callbacks into the
    // syncer, which must still exist while it shuts down. The router must not be called after
    // this.
    assistant.reset();
    SendTest::TearDown();
  }
  Json body(const std::string& requestId, const std::string& text) {
    return {{"mode", "chat"}, {"requestId", requestId}, {"instructions", text}, {"threadId", thread}};
  }
  http::InProcessAnswer generate(const Json& b) { return router.serveInProcess("POST", "/ai/generate", b.dump()); }
  // Wraps one action in a full reply whose text is "On it.", which lets a test see when the
  // assistant puts its own sentence in place of the model's.
  Reply replyWith(const Json& action) {
    return json200({{"text", "On it."}, {"sourceIDs", Json::array()}, {"suggestions", Json::array()},
                    {"actions", Json::array({action})}});
  }
  static std::string errorOf(const http::InProcessAnswer& a) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is
    // not an object. The body then comes back in angle brackets, so a failed comparison shows it.
    auto j = Json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + a.body + ">";
  }

  FakeHostedService fake;
  // Declared after the fake and before the assistant. Members are destroyed in reverse order, so
  // neither loses the one it depends on.
  std::unique_ptr<HostedService> hosted;
  std::unique_ptr<AssistantService> assistant;
  http::Router router;
  std::string thread;
  std::atomic<int> changes{0};
};

// Follows one request id through four stages: the first answer, an exact replay, a replay after
// confirmation, and a refusal when the instruction has changed.
TEST_F(GenerateActions, AReplayedRequestCallsTheServiceOnceAndSendsOnce) {
  fake.setScript([&](const SeenCall& c) {
    auto j = c.json();
    EXPECT_EQ(j["capabilities"], Json::array({"task_lifecycle_v1", "assistant_actions_v1"}));
    EXPECT_EQ(j["context"]["accounts"][0]["mailAllowed"], true);
    return replyWith({{"kind", "send_email"}, {"accountId", velmora::testing::kSender}, {"sourceID", thread},
                      {"instruction", "reply yes"}, {"body", "Yes, noon works."}});
  });
  const Json request = body("req-generate-01", "please reply yes");
  auto first = generate(request);
  ASSERT_EQ(first.status, 200) << first.body;
  auto answer = Json::parse(first.body);
  ASSERT_EQ(answer["actions"].size(), 1u);
  // The model's send_email is not carried out at once. It is held under an id until the confirm
  // route is called with that id.
  EXPECT_EQ(answer["actions"][0]["status"], "confirmation_required");
  EXPECT_EQ(answer["text"], "Ready for your confirmation.");

  auto again = generate(request);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body) << "the stored answer, byte for byte";

  std::string id = answer["actions"][0]["id"];
  auto confirmed = router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":true})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // The confirm route may answer before the server has the message, so the test waits for the
  // delivery.
  ASSERT_TRUE(velmora::testing::eventually([&] { return delivered().size() == 1; }));

  // The body is the same as before but the answer is not: the stored actions are shown in their
  // present state, without a new call to the service.
  auto replayed = generate(request);
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  auto updated = Json::parse(replayed.body);
  EXPECT_EQ(updated["actions"][0]["status"], "completed");
  EXPECT_EQ(updated["text"], "Email sent: “Re: Lunch?”.");
  EXPECT_EQ(fake.count("/api/ai/generate"), 1u);
  // A second message could arrive only after some time, so the test waits before it counts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(delivered().size(), 1u);

  Json changed = request;
  // One added character is enough to make it another instruction. The id is then refused, so the
  // earlier action is neither repeated nor replaced.
  changed["instructions"] = "please reply yes!";
  EXPECT_EQ(errorOf(generate(changed)),
            "This request ID belongs to another instruction. Check the previous result before trying again.");
}

TEST_F(GenerateActions, TwoRequestsWithOneIdRunOnce) {
  fake.setScript([&](const SeenCall&) {
    Reply r = replyWith({{"kind", "star_email"}, {"accountId", velmora::testing::kSender}, {"sourceID", thread},
                         {"instruction", "star it"}});
    // Holds the first request at the service long enough for the second to arrive while the id is
    // claimed but has no finished answer to replay.
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  const Json request = body("req-generate-02", "star it");
  // Each thread writes its own answer, and the main thread reads them after both joins.
  http::InProcessAnswer a, b;
  std::thread one([&] { a = generate(request); });
  std::thread two([&] { b = generate(request); });
  one.join();
  two.join();
  // Either request may win, so the test counts successes and does not name the winner.
  int ok = (a.status == 200) + (b.status == 200);
  EXPECT_EQ(ok, 1) << a.body << " / " << b.body;
  const auto& refused = a.status == 200 ? b : a;
  EXPECT_NE(errorOf(refused).find("already started"), std::string::npos) << refused.body;
  auto c = store().writer();
  // Counts rows in the database, which shows that the refused request left no action behind.
  EXPECT_EQ(*c->one<std::int64_t>("SELECT count(*) FROM ai_action_confirmations"), 1);
}

TEST_F(GenerateActions, ADismissedActionShowsInTheReplay) {
  fake.setScript([&](const SeenCall&) {
    return replyWith({{"kind", "send_email"}, {"accountId", velmora::testing::kSender}, {"sourceID", thread},
                      {"instruction", "reply no"}, {"body", "No, sorry."}});
  });
  const Json request = body("req-generate-03", "reply no");
  auto first = generate(request);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = Json::parse(first.body)["actions"][0]["id"];
  // Dismissing uses the action's id, like confirming, and leaves the request's receipt in place so
  // that it can still be replayed.
  ASSERT_EQ(router.serveInProcess("DELETE", "/ai/actions/" + id, "").status, 200);
  auto replayed = Json::parse(generate(request).body);
  EXPECT_EQ(replayed["actions"][0]["status"], "dismissed");
  EXPECT_EQ(replayed["text"], "Canceled. Nothing was sent.");
  // The new status comes from the stored action: the replay adds no call to the service.
  EXPECT_EQ(fake.count("/api/ai/generate"), 1u);
  EXPECT_TRUE(delivered().empty());
}

}  // namespace
}  // namespace velmora::assistant::testing
