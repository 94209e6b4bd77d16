// Task checks: the fingerprint of a conversation's latest message (a fixed vector, since the value
// is kept in three tables), claims of automatic runs, stored outcomes and the two list routes.
#include <gtest/gtest.h>

#include <thread>

#include "assistant/context_builder.hpp"
#include "assistant/task_checks.hpp"
#include "assistant/tests/proposal_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

ManagedContext goldenContext() {
  ContextThread t;
  t.ownerEmail = "ärger@example.de";
  t.id = "acc-imap/<m1@x>";
  t.accountId = "acc-imap";
  t.subject = "Budget <Q3> & more";
  t.messages.push_back({{}, "Bob <bob@example.com>", "2024-03-01T10:00:00Z", "An earlier message"});
  t.messages.push_back({{{"a.pdf", "application/pdf", 12}},
                        "Ann <ann@example.com>",
                        "2024-03-01T10:05:00Z",
                        "Please send the report by Friday.\nThanks"});
  ManagedContext c;
  c.threads.push_back(t);
  return c;
}

TEST(TaskFingerprint, IsTheHashOfTheLatestMessageInItsFixedForm) {
  // The JSON this hashes: {"ownerEmail":"ärger@example.de","id":"acc-imap/\u003cm1@x\u003e",
  // "accountId":"acc-imap","subject":"Budget \u003cQ3\u003e \u0026 more","messages":[{"attachments":
  // [{"name":"a.pdf","type":"application/pdf","size":12}],"from":"Ann \u003cann@example.com\u003e",
  // "date":"2024-03-01T10:05:00Z","body":"Please send the report by Friday.\nThanks"}]}
  auto key = taskFingerprint(goldenContext());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->fingerprint, "a67278a0d72df279793389e2f91b09d178124529117f88dd77df66bf7859dd91");
  EXPECT_EQ(key->threadId, "acc-imap/<m1@x>");
  EXPECT_EQ(key->accountId, "acc-imap");

  // Empty owner and no attachments leave their members out.
  ManagedContext bare;
  bare.threads.push_back({"", "t1", "a", "", {{{}, "", "", "x"}}});
  EXPECT_EQ(taskFingerprint(bare)->fingerprint, "cfd7d3e7bea3385125d67484a57a0c0d725bbe5c401599972a8e0ecc2666d17e");
}

TEST(TaskFingerprint, DependsOnTheLatestMessageOnlyAndNeedsExactlyOneThread) {
  const std::string base = taskFingerprint(goldenContext())->fingerprint;
  ManagedContext earlier = goldenContext();
  earlier.threads[0].messages[0].body = "Another earlier message";
  EXPECT_EQ(taskFingerprint(earlier)->fingerprint, base);
  for (auto change : std::vector<std::function<void(ContextThread&)>>{
           [](ContextThread& t) { t.subject = "Budget"; },
           [](ContextThread& t) { t.messages.back().from = "Ann <ann@example.org>"; },
           [](ContextThread& t) { t.messages.back().date = "2024-03-01T10:06:00Z"; },
           [](ContextThread& t) { t.messages.back().body += "!"; },
       }) {
    ManagedContext changed = goldenContext();
    change(changed.threads[0]);
    EXPECT_NE(taskFingerprint(changed)->fingerprint, base);
  }
  ManagedContext none, two = goldenContext();
  two.threads.push_back(two.threads[0]);
  EXPECT_TRUE(taskFingerprint(none).error().is(kRequestInvalid));
  EXPECT_TRUE(taskFingerprint(two).error().is(kRequestInvalid));
}

class TaskChecks : public ProposalFixture {
 protected:
  nlohmann::json checks() {
    auto a = call("GET", "/ai/task-checks");
    EXPECT_EQ(a.status, 200) << a.body;
    return parsed(a)["checks"];
  }
  nlohmann::json candidates() {
    auto a = call("GET", "/ai/task-review-candidates");
    EXPECT_EQ(a.status, 200) << a.body;
    return parsed(a)["threadIds"];
  }
  http::InProcessAnswer automatic(const std::string& t, std::stop_token stop = {}) {
    return generate({{"mode", "tasks"}, {"threadId", t}, {"automatic", true}}, stop);
  }
};

TEST_F(TaskChecks, AFoldedOwnerAddressGivesTheAutomaticContextAndTheCheckContextOneFingerprint) {
  exec("UPDATE accounts SET email = ' Ärger@Example.de ' WHERE id = 'acc-imap'");
  std::string t = add({.id = "<a@x>", .subject = "Report", .from = "ann@example.com", .body = "Please send it <soon>."});
  GenerateRequest r;
  r.mode = "tasks";
  r.automatic = true;
  r.threadId = t;
  ContextInputs in{store.get(), nullptr, nullptr, false, Instant(std::chrono::seconds(kNowSeconds))};
  auto built = buildContext(in, r, {});
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->context.threads.at(0).ownerEmail, "ärger@example.de");
  auto fromAutomatic = taskFingerprint(built->context);
  auto fromCheck = currentTaskCheckKey(*store, t);
  ASSERT_TRUE(fromAutomatic && fromCheck);
  EXPECT_EQ(fromAutomatic->fingerprint, fromCheck->fingerprint);

  EXPECT_EQ(*threadOwnerEmail(*store, mailtest::kAcc), "ärger@example.de");
  EXPECT_TRUE(threadOwnerEmail(*store, "acc-unknown").error().is(sql::kNoRows));
}

TEST_F(TaskChecks, AManualRunOverALongThreadIsFoundUnderTheCheckContextsFingerprint) {
  std::string t;
  for (int i = 0; i < 6; ++i) {
    std::string body = "Message " + std::to_string(i) + ": ";
    while (body.size() < 2400) body += "lengthy words of a long message ";
    t = add({.id = "<m" + std::to_string(i) + "@x>", .refs = i ? std::vector<std::string>{"<m0@x>"} : std::vector<std::string>{},
             .subject = "Long", .minute = i, .body = body});
  }
  answerWith({{"text", "Nothing to do here."}, {"sourceIDs", {t}}, {"suggestions", nlohmann::json::array()}});
  auto a = generate({{"mode", "tasks"}, {"threadId", t}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parsed(a)["taskCheck"]["status"], "no_action");
  auto list = checks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["threadId"], t);
  EXPECT_EQ(list[0]["status"], "no_action") << "the outcome is found, not reported as new mail";
  EXPECT_EQ(list[0]["checkedAt"], parsed(a)["taskCheck"]["checkedAt"]);

  add({.id = "<m6@x>", .refs = {"<m0@x>"}, .subject = "Long", .minute = 7, .body = "One more thing."});
  list = checks();
  EXPECT_EQ(list[0]["status"], "not_checked");
  EXPECT_EQ(list[0]["reason"], "new_mail");
  EXPECT_EQ(list[0]["checkedAt"], "");
}

TEST_F(TaskChecks, ClaimsAreOncePerLatestMessageExceptAfterABudgetStop) {
  std::string t = add({.id = "<a@x>", .subject = "Hello", .body = "Please call me."});
  auto key = currentTaskCheckKey(*store, t);
  ASSERT_TRUE(key);
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds));
  auto first = claimTaskRecommendationDetailed(*store, *key, at);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->claimed);
  auto second = claimTaskRecommendationDetailed(*store, *key, at);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->claimed);
  EXPECT_EQ(second->reason, "duplicate");

  ASSERT_TRUE(saveTaskCheck(*store, *key, "not_checked", "budget", 0, at).written);
  auto renewed = claimTaskRecommendationDetailed(*store, *key, at + std::chrono::seconds(5));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->claimed);
  EXPECT_EQ(one<std::string>("SELECT created_at FROM ai_task_recommendation_runs"), "2025-02-19T21:20:05.000Z");
}

TEST_F(TaskChecks, ASecondAutomaticRunOfTheSameMessageAsksNoModel) {
  std::string t = add({.id = "<a@x>", .subject = "Hello", .body = "Please call me."});
  answerWith({{"text", "Nothing to do."}, {"sourceIDs", {t}}, {"suggestions", nlohmann::json::array()}});
  ASSERT_EQ(automatic(t).status, 200);
  auto again = automatic(t);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parsed(again)["text"], "No new task recommendations.");
  EXPECT_EQ(parsed(again)["taskCheck"]["reason"], "duplicate");
  EXPECT_EQ(modelCalls, 1);
}

TEST_F(TaskChecks, AnAbortedAutomaticRunLeavesTheConversationToBeReviewedAgain) {
  std::string t = add({.id = "<a@x>", .subject = "Report", .body = "Please send the report."});
  localTask(t, "Send the report");
  EXPECT_EQ(candidates(), nlohmann::json::array({t}));

  // The page closes while the model is still thinking.
  answerWith({{"text", "Nothing."}, {"sourceIDs", {t}}}, std::chrono::seconds(3));
  std::stop_source page;
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    page.request_stop();
  });
  auto aborted = automatic(t, page.get_token());
  EXPECT_EQ(aborted.status, 500) << aborted.body;
  EXPECT_EQ(parsed(aborted)["taskCheck"]["status"], "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_task_recommendation_runs"), 0);
  EXPECT_EQ(candidates(), nlohmann::json::array({t}));

  // A run that is switched off after its claim gives the claim back as well.
  answerWith({{"text", "Nothing."}, {"sourceIDs", {t}}}, std::chrono::milliseconds(500));
  std::jthread switchOff([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true,"taskRecommendationsEnabled":false})");
  });
  auto stopped = automatic(t);
  switchOff.join();
  EXPECT_EQ(errorOf(stopped), "Automatic task recommendations were stopped.");
  EXPECT_EQ(candidates(), nlohmann::json::array({t}));

  ASSERT_TRUE(
      keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true,"taskRecommendationsEnabled":true})"));
  answerWith({{"text", "Nothing."}, {"sourceIDs", {t}}});
  ASSERT_EQ(automatic(t).status, 200);
  EXPECT_EQ(candidates(), nlohmann::json::array()) << "a finished run takes it off the list";
}

TEST_F(TaskChecks, AnUnreadableConversationIsUnavailableAndNoCandidate) {
  // A conversation whose latest message has no text left once cleaned has no check context.
  std::string t = add({.id = "<a@x>", .subject = "Hello", .body = "<p>  </p>"});
  localTask(t, "Call back");
  EXPECT_FALSE(currentTaskCheckKey(*store, t));
  exec("INSERT INTO ai_task_checks (fingerprint, thread_id, status, reason, checked_at, proposal_count) VALUES ('" +
       std::string(64, 'a') + "', '" + t + "', 'no_action', '', '2025-02-19T21:00:00.000Z', 0)");
  auto list = checks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "not_checked");
  EXPECT_EQ(list[0]["reason"], "unavailable");
  EXPECT_EQ(candidates(), nlohmann::json::array());
}

TEST_F(TaskChecks, AutomaticRunsWhileSwitchedOffStoreTheirCheck) {
  ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
  std::string t = add({.id = "<a@x>", .subject = "Hello", .body = "Please call me."});
  auto a = automatic(t);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(parsed(a)["taskCheck"]["reason"], "disabled");
  auto list = checks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "not_checked");
  EXPECT_EQ(list[0]["reason"], "disabled");
  EXPECT_EQ(modelCalls, 0);
}

}  // namespace
}  // namespace velmora::assistant::testing
