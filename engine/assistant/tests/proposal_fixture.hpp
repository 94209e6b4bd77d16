/*
 * Builds a working assistant in process and gives tests short calls to drive it. A test usually
 * sets the hosted answer with suggest or answerWith, calls generate, picks a proposal out with
 * proposalsOf and then approves it. The effects can be read from the store, from drafts or from
 * the fake calendar. Time comes from nowMs, so results do not depend on the day the tests run. The
 * scripted reply and the saved drafts are each guarded by their own mutex.
 */
#pragma once
// The assistant over a real encrypted store, the TLS fake of the hosted service and the fake
// Calendar API, with the task routes beside it: suggestions go in through POST /ai/generate as
// the hosted service answers them, and come out through the proposal routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "assistant/assistant_service.hpp"
#include "assistant/store_proposals.hpp"
#include "testing/fake_hosted_service.hpp"
#include "core/keys/scripted_keychain.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
#include "planner/calendar/tests/fake_calendar_api.hpp"
#include "planner/planner.hpp"
#include "planner/tasks/task_routes.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora::assistant::testing {

using mailtest::incoming;
using mailtest::MessageShape;

inline const std::string kProposalToken = "stored-token-0123456789abcdef";
// 2025-02-19T21:20:00Z: the fixture's clock; stored mail is a year older.
inline constexpr std::int64_t kNowSeconds = 1'740'000'000;

class ProposalFixture : public mailtest::MailStoreTest {
 protected:
  void SetUp() override {
    // The base class comes first because the statements below already use its store.
    mailtest::MailStoreTest::SetUp();
    // A Google account, so that its calendar can be reached.
    exec("UPDATE accounts SET auth_type = 'google' WHERE id = 'acc-imap'");
    service = std::make_unique<HostedService>(kServiceBase, fake.clientOptions(), std::chrono::seconds(5));
    // Token and settings are in the keychain before the assistant is built, so it finds itself
    // enabled with task recommendations on.
    ASSERT_TRUE(keychain->write(kKeychainService, kTokenItem, kProposalToken));
    ASSERT_TRUE(
        keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true,"taskRecommendationsEnabled":true})"));
    syncer = std::make_unique<Syncer>(*store, keychain, Syncer::Callbacks{}, false);
    // The planner takes the syncer by dereference, so the syncer has to exist first. The token
    // callback needs no sign-in: for acc-imap it gives "tok-acc-imap".
    plan = std::make_unique<planner>(
        *store, *syncer, web::Client(planner::clientOptions()),
        [](const std::string& accountId) { return Result<std::string>("tok-" + accountId); }, calendar.base());
    reader = std::make_unique<StoreProposals>(*store);
    AssistantConfig config;
    // The configuration takes raw pointers to the store, service, reader and planner; the fixture
    // keeps ownership and must keep them alive while the assistant uses them.
    config.store = store.get();
    config.keychain = keychain;
    config.service = service.get();
    config.proposals = reader.get();
    config.planner = plan.get();
    config.calendarRoutes = [this](http::Router& r) { plan->calendarRoutes(r); };
    config.saveDraft = [this](const Draft& d) -> Result<std::string> {
      std::lock_guard hold(draftsMu);
      // The draft is stored before the id is formed, so numbering starts at 1: the first one for
      // acc-imap is "acc-imap/<draft-1@velmora>".
      drafts.push_back(d);
      return d.accountId + "/<draft-" + std::to_string(drafts.size()) + "@velmora>";
    };
    // The clock is read afresh on each call, so a test that changes nowMs moves time for an
    // assistant already built.
    config.now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    assistant = std::make_unique<AssistantService>(std::move(config));
    assistant->routes(router);
    taskRoutes(router, *store);
    // The same reply is returned to every call until answerWith replaces it; modelCalls counts how
    // often the hosted service was asked.
    fake.setScript([this](const SeenCall&) {
      std::lock_guard hold(replyMu);
      ++modelCalls;
      return reply;
    });
  }
  // Users go before what they use: the assistant points to the planner, the planner was built on
  // the syncer, and the syncer on the store that the base class tears down last.
  void TearDown() override {
    assistant.reset();
    plan.reset();
    syncer.reset();
    mailtest::MailStoreTest::TearDown();
  }

  std::string add(MessageShape s, const std::string& mailbox = "") {
    return mailtest::MailStoreTest::add(incoming(s, mailtest::kAcc, mailbox, 0, false)).threadId;
  }
  void answerWith(nlohmann::json body, std::chrono::milliseconds delay = {}) {
    std::lock_guard hold(replyMu);
    // The delay is set under the same lock as the body, so a call sees either the old reply or the
    // complete new one.
    reply = json200(body);
    reply.delay = delay;
  }
  // The hosted service answers with these suggestions, citing the thread.
  void suggest(const std::string& threadId, nlohmann::json suggestions, std::chrono::milliseconds delay = {}) {
    answerWith({{"text", "Here is what I found."}, {"sourceIDs", {threadId}}, {"suggestions", suggestions}}, delay);
  }

  http::InProcessAnswer call(std::string_view method, std::string_view target, std::string body = "",
                             std::stop_token stop = {}) {
    return router.serveInProcess(method, target, std::move(body), stop);
  }
  http::InProcessAnswer generate(nlohmann::json body, std::stop_token stop = {}) {
    return call("POST", "/ai/generate", body.dump(), stop);
  }
  // A null body is sent as an empty request, not as the JSON text "null"; approving without edits
  // takes this form.
  http::InProcessAnswer approve(const std::string& id, nlohmann::json body = nullptr) {
    return call("POST", "/assistant/proposals/" + pathId(id) + "/approve", body.is_null() ? "" : body.dump());
  }
  // Only the slash is escaped, so that an id stays one path segment: "a/b" becomes "a%2Fb".
  static std::string pathId(const std::string& id) {
    std::string out;
    for (char c : id) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }
  // Parsing does not throw: a body that is not JSON gives a discarded value, which errorOf can
  // test with is_object.
  static nlohmann::json parsed(const http::InProcessAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }
  // Without an error field the whole body comes back in angle brackets, so a failed comparison
  // shows what was really answered.
  static std::string errorOf(const http::InProcessAnswer& a) {
    auto j = parsed(a);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + a.body + ">";
  }
  // The proposals a generation answered with.
  static nlohmann::json proposalsOf(const http::InProcessAnswer& a) { return parsed(a)["proposals"]; }

  Task localTask(const std::string& threadId, const std::string& title, const std::string& notes = "") {
    // The task is stamped an hour before the fixture's clock, at 20:20:00Z, so a change made at
    // the current time gets a later stamp.
    auto t = store->saveTask("", taskInput{title, notes, "todo", "", threadId},
                             std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds - 3600)));
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Task{};
  }
  std::string proposalState(const std::string& id) {
    return one<std::string>("SELECT state FROM assistant_proposals WHERE id = '" + id + "'");
  }

  // Members are destroyed in reverse order, so the fakes declared first outlast the objects that
  // were given their addresses.
  FakeHostedService fake;
  velmora::testing::FakeCalendarAPI calendar;
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::unique_ptr<HostedService> service;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<planner> plan;
  std::unique_ptr<StoreProposals> reader;
  std::unique_ptr<AssistantService> assistant;
  http::Router router;
  std::atomic<std::int64_t> nowMs{kNowSeconds * 1000};
  std::mutex replyMu;
  // Until a test sets another, the answer carries no suggestions and cites no source.
  Reply reply = json200({{"text", "Nothing to do."}, {"sourceIDs", nlohmann::json::array()}});
  int modelCalls = 0;
  std::mutex draftsMu;
  std::vector<Draft> drafts;
};

}  // namespace velmora::assistant::testing
