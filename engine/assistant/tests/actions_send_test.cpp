// Confirmed sends of the assistant against Dovecot and the loopback SMTP server: two
// confirmations send once, a reply prepared before a newer message is not sent, dismissal, and
// the account's deletion taking its receipts along.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "action_test_support.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
#include "sync/send/tests/send_fixture.hpp"

namespace velmora::assistant {
namespace {

using Json = nlohmann::json;

using testing::chat;
using testing::errorOf;
using testing::portsFor;

// ---- with the SMTP server ----

class SendActions : public velmora::testing::SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below would use a syncer that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    actions = std::make_unique<Actions>(portsFor(store(), settings, *syncer, notices));
    actions->routes(router);
    // The message is dated minute 1; a later test adds one at minute 5 to make a prepared reply
    // stale.
    auto first = store().addMessage(mailtest::incoming(
        {.id = "<ask@x>", .subject = "Lunch?", .minute = 1, .from = "bob@example.org", .to = {"alice@example.com"}},
        velmora::testing::kSender, inbox));
    ASSERT_TRUE(first) << first.error().text();
    thread = first->threadId;
  }
  void TearDown() override {
    // The ports keep pointers and references to the store and the syncer, so the actions go before
    // the base class takes those down.
    actions.reset();
    SendTest::TearDown();
  }
  // A reply waiting for confirmation, recorded under its request id.
  std::string pendingReply(const std::string& requestId) {
    AssistantAction send;
    send.kind = "send_email";
    send.accountId = velmora::testing::kSender;
    send.sourceID = thread;
    // The action has no recipient; the reply goes to the sender of the conversation. The
    // instruction equals the whole chat text, so the word check passes.
    send.instruction = "reply yes";
    send.body = "Yes, noon works.";
    ManagedContext c;
    c.accounts = {ActionAccount{velmora::testing::kSender, "alice@example.com", false, true}};
    c.threads = {ContextThread{"", thread, velmora::testing::kSender, "Lunch?", {}}};
    GenerateRequest r = chat(requestId, "reply yes");
    auto prepared = actions->prepareActions({}, {json::Raw{json::encode(send).text}}, r, c);
    EXPECT_TRUE(prepared) << prepared.error().text();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty id returned, which each caller asserts against.
    if (!prepared) return "";
    // Running a prepared send does not send it: it comes back as a result awaiting confirmation,
    // whose id the confirm and dismiss routes take.
    auto ran = actions->runActions({}, *prepared, r);
    EXPECT_TRUE(ran) << ran.error().text();
    if (!ran) return "";
    EXPECT_EQ((*ran)[0].status, kConfirmationRequired);
    EXPECT_EQ((*ran)[0].message, "Review the recipients and message before sending.");
    return (*ran)[0].id;
  }

  SettingsStore settings{keychain};
  std::atomic<int> notices{0};
  std::unique_ptr<Actions> actions;
  http::Router router;
  std::string thread;
};

TEST_F(SendActions, TwoConfirmationsOfOneSendSendOnce) {
  std::string id = pendingReply("req-send-000001");
  ASSERT_FALSE(id.empty());
  http::InProcessAnswer a, b;
  // Both threads post the same confirmation, and either may come first. Each writes its own
  // answer, which is read only after the joins.
  std::thread one([&] { a = router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":true})"); });
  std::thread two([&] { b = router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":true})"); });
  one.join();
  two.join();
  // If a does not report a sent mail, b must be the winner, and the assertions that follow check
  // this. When both report it, the late one read the stored outcome and a is taken.
  const auto& winner = a.status == 200 && Json::parse(a.body).value("message", "").starts_with("Email sent") ? a : b;
  const auto& other = &winner == &a ? b : a;
  ASSERT_EQ(winner.status, 200) << a.body << " / " << b.body;
  EXPECT_EQ(Json::parse(winner.body)["message"], "Email sent: “Re: Lunch?”.");
  // The loser lost the claim, found the send under way, or (arriving later) reads its outcome.
  EXPECT_TRUE(errorOf(other) == "This action already started." ||
              errorOf(other) == "This action already started. Check its target before retrying." ||
              Json::parse(other.body, nullptr, false).value("status", "") == "completed")
      << other.body;
  ASSERT_TRUE(velmora::testing::eventually([&] { return delivered().size() == 1; }));
  // One delivery may merely be the first of two, so the test waits a little longer before it
  // counts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_EQ(errorOf(router.serveInProcess("DELETE", "/ai/actions/" + id, "")), "This action is no longer pending.");
}

TEST_F(SendActions, AReplyPreparedBeforeANewMessageIsNotSent) {
  std::string id = pendingReply("req-send-000002");
  ASSERT_FALSE(id.empty());
  // The reference to the first message puts this one in the same conversation. The assertion on
  // threadId below guards that premise, since otherwise the reply would not be stale.
  auto later = store().addMessage(mailtest::incoming({.id = "<more@x>",
                                                      .refs = {"<ask@x>"},
                                                      .subject = "Re: Lunch?",
                                                      .minute = 5,
                                                      .from = "bob@example.org",
                                                      .to = {"alice@example.com"}},
                                                     velmora::testing::kSender, inbox));
  ASSERT_TRUE(later) << later.error().text();
  ASSERT_EQ(later->threadId, thread);
  auto confirmed = router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":true})");
  // The refusal is a regular outcome with status 200 and "dismissed", not an HTTP error.
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(Json::parse(confirmed.body)["status"], "dismissed");
  EXPECT_EQ(Json::parse(confirmed.body)["message"],
            "The conversation changed after this reply was prepared. Ask Zorvi for a fresh reply before sending.");
  // There is no event to wait for when nothing is sent, so the test allows a delivery some time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(delivered().empty());
  // Confirming again answers the stored outcome.
  auto again = router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":true})");
  EXPECT_EQ(Json::parse(again.body), Json::parse(confirmed.body));
}

TEST_F(SendActions, DismissingAndDeletingTheAccount) {
  std::string id = pendingReply("req-send-000003");
  ASSERT_FALSE(id.empty());
  auto dismissed = router.serveInProcess("DELETE", "/ai/actions/" + id, "");
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(Json::parse(dismissed.body), Json({{"dismissed", true}}));
  // Confirming after a dismissal answers the stored outcome and does not revive the send.
  auto confirm = router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":true})");
  EXPECT_EQ(Json::parse(confirm.body)["message"], "Canceled. Nothing was sent.");
  // A false confirm is not another way to cancel; the body is refused as invalid.
  EXPECT_EQ(errorOf(router.serveInProcess("POST", "/ai/actions/" + id + "/confirm", R"({"confirm":false})")),
            "invalid request");
  EXPECT_EQ(router.serveInProcess("POST", "/ai/actions/0123/confirm", R"({"confirm":true})").status, 404);

  ASSERT_TRUE(store().DeleteAccount(velmora::testing::kSender));
  auto c = store().writer();
  // Both tables had a row for this send, and a dismissed one must go with its account as well.
  EXPECT_EQ(*c->one<std::int64_t>("SELECT count(*) FROM ai_action_requests"), 0);
  EXPECT_EQ(*c->one<std::int64_t>("SELECT count(*) FROM ai_action_confirmations"), 0);
}

}  // namespace
}  // namespace velmora::assistant
