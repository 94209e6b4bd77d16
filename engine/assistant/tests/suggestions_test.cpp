// Suggestions of a model reply checked into proposals: the wire members, the all-or-nothing
// check of a reply, and the lifecycle rules for task creation, changes and completion.
#include <gtest/gtest.h>

#include "assistant/suggestions.hpp"
#include "assistant/task_checks.hpp"
#include "assistant/task_lifecycle.hpp"
#include "assistant/tests/proposal_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

TEST(SuggestionRecord, DecodesEveryWireMemberByItsName) {
  Suggestion s;
  ASSERT_TRUE(json::decode(R"({"kind":"1","title":"2","notes":"3","dueDate":"4","action":"5","targetTaskID":"6",
    "targetProposalID":"7","reason":"8","evidence":"9","sourceID":"10","dueAt":"11","subject":"12","body":"13",
    "summary":"14","description":"15","start":"16","end":"17","timeZone":"18","location":"19","guests":["20"]})",
                           s));
  std::vector<std::string> read = {s.kind,     s.title,   s.notes,   s.dueDate, s.action,      s.targetTaskID,
                                   s.targetProposalID, s.reason, s.evidence, s.sourceID, s.dueAt, s.subject,
                                   s.body,     s.summary, s.description, s.start, s.end, s.timeZone, s.location};
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], std::to_string(i + 1));
  EXPECT_EQ(s.guests, std::vector<std::string>{"20"});
  Suggestion unknown;
  EXPECT_FALSE(json::decode(R"({"kind":"task","priority":"high"})", unknown));
}

class Suggestions : public ProposalFixture {
 protected:
  void SetUp() override {
    ProposalFixture::SetUp();
    thread = add({.id = "<q@x>", .subject = "Quarterly report", .from = "ann@example.com",
                  .body = "Could you send the quarterly report by Friday? I haven’t sent mine yet."});
  }
  http::InProcessAnswer tasks() { return generate({{"mode", "tasks"}, {"threadId", thread}}); }
  // The account's address as if it had always been this one: summaries leave the own address
  // out of their participants, so the thread's summary is built again under it.
  void ownAddressIs(const std::string& email) {
    auto tx = store->begin();
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(tx->run("UPDATE accounts SET email = ? WHERE id = 'acc-imap'", email));
    ASSERT_TRUE(store->refreshThread(*tx, thread));
    ASSERT_TRUE(tx->commit());
  }
  static nlohmann::json task(std::string title, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s = {{"kind", "task"}, {"title", title}, {"sourceID", ""}};
    s.update(extra);
    return s;
  }
  void suggestTasks(nlohmann::json list) {
    for (auto& s : list) s["sourceID"] = thread;
    suggest(thread, list);
  }
  std::int64_t proposalCount() { return count("SELECT COUNT(*) FROM assistant_proposals"); }

  std::string thread;
};

TEST_F(Suggestions, ATasksReplyBecomesPendingProposalsUnderTheConversationsFingerprint) {
  suggestTasks({task("Send the quarterly report", {{"dueDate", "2025-02-21"}, {"notes", "By Friday"}})});
  auto a = tasks();
  ASSERT_EQ(a.status, 200) << a.body;
  auto list = proposalsOf(a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "task");
  EXPECT_EQ(list[0]["source"], "ai");
  EXPECT_EQ(list[0]["payload"]["threadId"], thread);
  EXPECT_EQ(parsed(a)["taskCheck"]["status"], "suggested");
  EXPECT_EQ(parsed(a)["taskCheck"]["proposalCount"], 1);
  EXPECT_EQ(one<std::string>("SELECT check_fingerprint FROM assistant_proposals"),
            currentTaskCheckKey(*store, thread)->fingerprint);

  // The same suggestion again stands for the same work.
  auto again = tasks();
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(proposalsOf(again)[0]["id"], list[0]["id"]);
  EXPECT_EQ(proposalCount(), 1);
}

TEST_F(Suggestions, OneBadSuggestionOrTooMuchOfAnythingStoresNothing) {
  struct Case {
    std::string what;
    std::function<nlohmann::json(const std::string& t)> reply;
    std::string error;
  };
  auto tenWith = [&](nlohmann::json last) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 9; ++i) list.push_back(task("Task number " + std::to_string(i), {{"sourceID", thread}}));
    last["sourceID"] = thread;
    list.push_back(last);
    return list;
  };
  std::vector<Case> cases = {
      {"an impossible due date among ten",
       [&](const std::string& t) {
         return nlohmann::json{{"text", "Ten."}, {"sourceIDs", {t}},
                               {"suggestions", tenWith(task("Late", {{"dueDate", "2025-02-30"}}))}};
       },
       "Brisel AI returned an invalid task suggestion. Please try again."},
      {"eleven suggestions",
       [&](const std::string& t) {
         auto list = tenWith(task("Tenth"));
         list.push_back(task("Eleventh", {{"sourceID", t}}));
         return nlohmann::json{{"text", "Eleven."}, {"sourceIDs", {t}}, {"suggestions", list}};
       },
       "Brisel AI returned an invalid response. Please try again."},
      {"63 cited ids",
       [&](const std::string& t) {
         std::vector<std::string> ids(62, "x");
         ids.push_back(t);
         return nlohmann::json{{"text", "Many."}, {"sourceIDs", ids}, {"suggestions", nlohmann::json::array()}};
       },
       "Brisel AI returned an invalid response. Please try again."},
      {"62 cited ids, checked one by one",
       [&](const std::string& t) {
         std::vector<std::string> ids(61, "x");
         ids.push_back(t);
         return nlohmann::json{{"text", "Many."}, {"sourceIDs", ids}, {"suggestions", nlohmann::json::array()}};
       },
       "Brisel AI returned an unknown email source. Please try again."},
      {"a text ending in a line feed",
       [&](const std::string& t) { return nlohmann::json{{"text", "Done.\n"}, {"sourceIDs", {t}}}; },
       "Brisel AI returned an invalid response. Please try again."},
      {"a suggestion without cited sources",
       [&](const std::string& t) {
         return nlohmann::json{{"text", "One."}, {"sourceIDs", nlohmann::json::array()},
                               {"suggestions", {task("A", {{"sourceID", t}})}}};
       },
       "Brisel AI did not identify its email sources. Please try again."},
      {"two suggestions naming one task",
       [&](const std::string& t) {
         nlohmann::json s = task("Change", {{"sourceID", t}, {"action", "update"}, {"targetTaskID", "task:1"}});
         return nlohmann::json{{"text", "Two."}, {"sourceIDs", {t}}, {"suggestions", {s, s}}};
       },
       "invalid request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answerWith(c.reply(thread));
    auto a = tasks();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(errorOf(a), c.error);
    EXPECT_EQ(parsed(a)["taskCheck"]["status"], "failed");
    EXPECT_EQ(parsed(a)["taskCheck"]["reason"], "invalid_response");
    EXPECT_EQ(proposalCount(), 0);
  }
}

TEST_F(Suggestions, ANewTaskThatALocalTaskAlreadyStandsForIsDroppedQuietly) {
  localTask(thread, "SEND  the   Quarterly report");
  suggestTasks({task("send the quarterly report")});
  auto a = tasks();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(proposalsOf(a), nlohmann::json::array());
  EXPECT_EQ(parsed(a)["taskCheck"]["status"], "no_action");
  EXPECT_EQ(normalizeTaskTitle(" ÄRGER  mit\tdem Bericht "), normalizeTaskTitle("ärger mit dem bericht"));
}

TEST_F(Suggestions, ChangesNeedQuotedEvidenceAndAppendNotesOnly) {
  Task t = localTask(thread, "Quarterly report", "Draft ready");
  const std::string target = "task:" + t.id;
  struct Case {
    nlohmann::json suggestion;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {task("Quarterly report", {{"action", "update"}, {"targetTaskID", target}, {"reason", "Asked"},
                                 {"evidence", "  Could y "}}),
       "invalid request"},  // seven bytes once trimmed
      {task("Quarterly report", {{"action", "update"}, {"targetTaskID", target}, {"reason", "Asked"},
                                 {"evidence", "COULD YOU SEND"}}),
       "invalid request"},  // another case is not the quoted text
      {task("Quarterly report", {{"action", "update"}, {"targetTaskID", "task:other"}, {"reason", "Asked"},
                                 {"evidence", "Could you"}}),
       "Zorvi could not verify the task and supporting email. Review the task directly."},
      {task("Quarterly report", {{"action", "complete"}, {"targetTaskID", target}, {"reason", "Done"},
                                 {"evidence", "I haven’t sent mine yet."}}),
       "invalid request"},  // the typographic apostrophe still reads as not done
      {task("Quarterly report", {{"action", "update"}, {"targetTaskID", target}, {"reason", "Asked"},
                                 {"evidence", "Could you"}, {"notes", "Draft ready\nDue Friday"}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggestion.dump());
    suggestTasks({c.suggestion});
    auto a = tasks();
    if (c.error.empty()) {
      ASSERT_EQ(a.status, 200) << a.body;
      auto p = proposalsOf(a).at(0);
      EXPECT_EQ(p["kind"], "task_update");
      EXPECT_EQ(p["payload"]["notes"], "Draft ready\n\nDue Friday") << "only what follows the shown notes is added";
      EXPECT_EQ(p["payload"]["expectedUpdatedAt"], t.updatedAt);
    } else {
      EXPECT_EQ(errorOf(a), c.error);
      EXPECT_EQ(proposalCount(), 0);
    }
  }
}

TEST_F(Suggestions, CompletingADeliverableNeedsTheUsersOwnSentMail) {
  ownAddressIs("Ärger@example.de");
  Task t = localTask(thread, "Send the report");
  suggestTasks({task("Send the report", {{"action", "complete"}, {"targetTaskID", "task:" + t.id},
                                         {"reason", "Asked"}, {"evidence", "Could you send the quarterly report"}})});
  EXPECT_EQ(errorOf(tasks()), "This task needs evidence in your own sent email before Zorvi can suggest completing it.");

  add({.id = "<r@x>", .refs = {"<q@x>"}, .subject = "Re: Quarterly report", .minute = 5, .from = "ärger@example.de",
       .to = {"ann@example.com"}, .body = "Here is the report, attached as promised."});
  suggestTasks({task("Send the report", {{"action", "complete"}, {"targetTaskID", "task:" + t.id},
                                         {"reason", "Sent"}, {"evidence", "Here is the report, attached"}})});
  auto a = tasks();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(proposalsOf(a).at(0)["kind"], "task_complete");
}

class Drafts : public ProposalFixture {};

TEST_F(Drafts, AReplyDraftGoesToTheOtherPartyWhateverTheCaseOfTheOwnAddress) {
  exec("UPDATE accounts SET email = 'ärger@example.de' WHERE id = 'acc-imap'");
  std::string t = add({.id = "<d@x>", .subject = "RE: Plans", .from = "bob@example.com", .body = "Shall we?"});
  add({.id = "<d2@x>", .refs = {"<d@x>"}, .subject = "RE: Plans", .minute = 3, .from = "ÄRGER@example.de",
       .to = {"bob@example.com"}, .body = "Let me check."});
  answerWith({{"text", "A draft."},
              {"sourceIDs", {t}},
              {"suggestions", {{{"kind", "draft"}, {"body", "Yes, let's."}, {"sourceID", t}}}}});
  auto a = generate({{"mode", "reply"}, {"threadId", t}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = proposalsOf(a).at(0);
  EXPECT_EQ(p["payload"]["to"], "bob@example.com");
  EXPECT_EQ(p["payload"]["subject"], "RE: Plans") << "a subject already marked as a reply stays as it is";
  EXPECT_EQ(p["title"], "RE: Plans");

  std::string own = add({.id = "<o@x>", .subject = "Note", .from = "ÄRGER@EXAMPLE.DE", .body = "To myself."});
  answerWith({{"text", "A draft."},
              {"sourceIDs", {own}},
              {"suggestions", {{{"kind", "draft"}, {"body", "Hi"}, {"sourceID", own}}}}});
  EXPECT_EQ(errorOf(generate({{"mode", "reply"}, {"threadId", own}})), "This email has no sender to reply to.");
}

TEST_F(Suggestions, AMeetingSuggestionTakesTheWritableCalendarAndAnEmptyGuestList) {
  calendar.addCalendar({{"id", "shared"}, {"summary", "Shared"}, {"accessRole", "reader"}});
  calendar.addCalendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "writer"}});
  auto event = [&](std::string end) {
    return nlohmann::json{{"kind", "event"}, {"summary", "Review"}, {"start", "2025-02-20T10:00:00Z"},
                          {"end", end}, {"timeZone", "Europe/Berlin"}, {"sourceID", thread}};
  };
  answerWith({{"text", "A meeting."}, {"sourceIDs", {thread}}, {"suggestions", {event("2025-02-21T10:00:01Z")}}});
  EXPECT_EQ(errorOf(generate({{"mode", "schedule"}, {"threadId", thread}})),
            "Brisel AI returned an invalid event proposal. Please try again.");
  answerWith({{"text", "A meeting."}, {"sourceIDs", {thread}}, {"suggestions", {event("2025-02-21T10:00:00Z")}}});
  auto a = generate({{"mode", "schedule"}, {"threadId", thread}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = proposalsOf(a).at(0);
  EXPECT_EQ(p["payload"]["calendarId"], "team");
  EXPECT_EQ(p["payload"]["guests"], nlohmann::json::array());
  EXPECT_EQ(sanitizeGuests({" a@x.com ", "A@X.COM", "no-at", "b@x\r\n.com", std::string(321, 'c') + "@x"}), std::vector<std::string>{"a@x.com"});
}

}  // namespace
}  // namespace velmora::assistant::testing
