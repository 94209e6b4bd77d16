// The proposal routes and approval: the conversation and version checks with their 409 answers,
// each kind carried out once, retries that find the first outcome, and the queue's bounds.
#include <gtest/gtest.h>

#include <thread>

#include "assistant/proposal_routes.hpp"
#include "assistant/task_checks.hpp"
#include "assistant/tests/proposal_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

// Tests compare the complete error text with these two constants, so a change of wording in the
// routes has to be made here as well.
const char* kConversationChanged =
    "This conversation changed since Zorvi made this suggestion. Ask Zorvi to review the latest email before "
    "approving.";
const char* kSuggestionChanged = "This suggestion changed since you reviewed it. Review it again before approving.";

class Approval : public ProposalFixture {
 protected:
  void SetUp() override {
    // The store and the routes must exist before the first message can be added.
    ProposalFixture::SetUp();
    thread = add({.id = "<q@x>", .subject = "Quarterly report", .from = "ann@example.com",
                  .body = "Could you send the quarterly report by Friday?"});
  }
  // Files one suggestion for the thread and gives its proposal.
  nlohmann::json fileTask(std::string title = "Send the quarterly report") {
    suggest(thread, {{{"kind", "task"}, {"title", title}, {"sourceID", thread}}});
    auto a = generate({{"mode", "tasks"}, {"threadId", thread}});
    EXPECT_EQ(a.status, 200) << a.body;
    // The at call throws if no proposal was filed, so the test stops there instead of going on
    // with an empty one.
    return proposalsOf(a).at(0);
  }
  nlohmann::json fileFollowUp() {
    // The user's own promise has to be in the thread first: the suggestion quotes it as evidence,
    // and this message becomes the baseline the follow-up waits on.
    add({.id = "<s@x>", .refs = {"<q@x>"}, .subject = "Re: Quarterly report", .minute = 4, .from = mailtest::kMe,
         .to = {"ann@example.com"}, .body = "Sure, I will send it on Friday."});
    suggest(thread, {{{"kind", "followup"}, {"title", "Check Ann answered"}, {"dueAt", "2025-02-25T09:00:00+01:00"},
                      {"evidence", "I will send it on Friday"}, {"sourceID", thread}}});
    auto a = generate({{"mode", "tasks"}, {"threadId", thread}});
    EXPECT_EQ(a.status, 200) << a.body;
    return proposalsOf(a).at(0);
  }
  // Adds a message to the same thread by its reference to q, which is enough to change the
  // conversation behind a proposal already filed.
  void reply(const std::string& id, int minute, std::string body = "One more thing.") {
    add({.id = id, .refs = {"<q@x>"}, .subject = "Re: Quarterly report", .minute = minute, .body = body});
  }
  std::int64_t tasks() { return count("SELECT COUNT(*) FROM tasks"); }

  std::string thread;
};

TEST_F(Approval, ATaskSuggestionIsApprovedOnceAndItsOutcomeRepeated) {
  auto p = fileTask();
  auto a = approve(p["id"], {{"expectedVersion", p["version"]}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = parsed(a);
  EXPECT_EQ(answer["proposal"]["state"], "approved");
  EXPECT_EQ(answer["result"]["title"], "Send the quarterly report");
  EXPECT_EQ(answer["result"]["threadId"], thread);
  // The wrong version does no harm here: a proposal already approved answers with its recorded
  // result before versions matter. A client that lost the first answer can therefore repeat its
  // request.
  auto again = approve(p["id"], {{"expectedVersion", "stale"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(parsed(again)["result"], answer["result"]);
  EXPECT_EQ(tasks(), 1);
  // An approved proposal can no longer be dismissed, and the route answers as if there were none.
  EXPECT_EQ(call("DELETE", "/assistant/proposals/" + p["id"].get<std::string>()).status, 404);
}

TEST_F(Approval, AMessageThatArrivesDuringTheModelCallIsNotCountedAsSeen) {
  // The answer takes one second and the new message arrives after about 300 ms, while the model is
  // still working from the older conversation. A fingerprint taken after the call would include
  // that message, and the approval below would wrongly pass.
  suggest(thread, {{{"kind", "task"}, {"title", "Send the quarterly report"}, {"sourceID", thread}}},
          std::chrono::seconds(1));
  std::jthread arrives([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reply("<late@x>", 9, "Actually, never mind the report.");
  });
  auto a = generate({{"mode", "tasks"}, {"threadId", thread}});
  // Joined here so that the late message is stored before the approval looks at the conversation.
  arrives.join();
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = proposalsOf(a).at(0);
  // No version is sent, so the refusal can come only from the changed conversation.
  auto refused = approve(p["id"]);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), kConversationChanged);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body.back(), '\n');
  // A refusal leaves the proposal pending, so it can still be refined or dismissed.
  EXPECT_EQ(proposalState(p["id"]), "pending");
  EXPECT_EQ(tasks(), 0);

  // An agent's proposal carries no fingerprint and is not held to the conversation.
  auto filed = call("POST", "/assistant/proposals",
                    nlohmann::json{{"kind", "task"}, {"title", "Agent task"}, {"threadId", thread}, {"source", "mcp"},
                                   {"payload", {{"title", "Agent task"}, {"status", "todo"}, {"threadId", thread}}}}
                        .dump());
  ASSERT_EQ(filed.status, 200) << filed.body;
  // The thread has changed since the first proposal was filed, yet this one is approved, since
  // there is no fingerprint to compare.
  EXPECT_EQ(approve(parsed(filed)["id"]).status, 200);
}

TEST_F(Approval, RefiningAfterNewMailTakesTheNewFingerprintAndCanBeApproved) {
  auto p = fileTask("Send the report");
  reply("<more@x>", 6, "Please include the appendix too.");
  EXPECT_EQ(approve(p["id"]).status, 409);

  // The history names the proposal under proposalIds, which ties the earlier answer to the one
  // that targetProposalID refers to.
  nlohmann::json history = {{{"role", "user"}, {"text", "What should I do?"}},
                            {{"role", "assistant"}, {"text", "Send the report."}, {"sourceIds", {thread}},
                             {"proposalIds", {p["id"]}}}};
  answerWith({{"text", "Updated."},
              {"sourceIDs", {thread}},
              {"suggestions",
               {{{"kind", "task"}, {"title", "Send the report with the appendix"}, {"targetProposalID", p["id"]},
                 {"sourceID", thread}}}}});
  auto a = generate({{"mode", "chat"}, {"instructions", "Update it"}, {"searchMail", true}, {"history", history}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto refined = proposalsOf(a).at(0);
  // Refining rewrites the proposal in place: the id stays, while the version changes so that an
  // approval based on the old text can be told apart.
  EXPECT_EQ(refined["id"], p["id"]);
  EXPECT_EQ(refined["title"], "Send the report with the appendix");
  EXPECT_NE(refined["version"], p["version"]);
  // The stored fingerprint must equal one computed now, with the appendix message included. With
  // the old one kept, the approval below would be refused with 409 again.
  EXPECT_EQ(one<std::string>("SELECT check_fingerprint FROM assistant_proposals"),
            currentTaskCheckKey(*store, thread)->fingerprint);

  auto approved = approve(p["id"], {{"expectedVersion", refined["version"]}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(parsed(approved)["result"]["title"], "Send the report with the appendix");
}

TEST_F(Approval, RefiningAFollowUpNeverMovesItsBaseline) {
  auto p = fileFollowUp();
  const std::string baseline = std::string(mailtest::kAcc) + "/<s@x>";
  // The baseline is the user's own message s, not the question q that began the thread.
  ASSERT_EQ(p["payload"]["baselineMessageId"], baseline);
  // A later email of the user's own: a reminder made now would wait on it instead.
  add({.id = "<s2@x>", .refs = {"<q@x>"}, .subject = "Re: Quarterly report", .minute = 7, .from = mailtest::kMe,
       .to = {"ann@example.com"}, .body = "Make that Monday."});
  nlohmann::json history = {{{"role", "user"}, {"text", "Remind me if Ann does not answer."}},
                            {{"role", "assistant"}, {"text", "I suggested a reminder."}, {"sourceIds", {thread}},
                             {"proposalIds", {p["id"]}}}};
  answerWith({{"text", "Moved to Thursday."},
              {"sourceIDs", {thread}},
              {"suggestions",
               {{{"kind", "followup"}, {"title", "Check Ann answered"}, {"dueAt", "2025-02-27T09:00:00+01:00"},
                 {"targetProposalID", p["id"]}, {"evidence", "Make that Monday."}, {"sourceID", thread}}}}});
  // The evidence quotes the later message s2, which tempts a refinement to take s2 as its
  // baseline. The check below therefore reads the stored payload and not the answer.
  generate({{"mode", "chat"}, {"instructions", "Move it to Thursday"}, {"searchMail", true}, {"history", history}});
  auto stored = nlohmann::json::parse(one<std::string>("SELECT payload FROM assistant_proposals"));
  EXPECT_EQ(stored["baselineMessageId"], baseline);
  // One row means that no second proposal was filed beside the first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals"), 1);
}

TEST_F(Approval, ATaskChangedBetweenSuggestionAndApprovalIsNotOverwritten) {
  // The title and notes differ from both the suggestion and the user's later edit, so the final
  // checks show whose words survived.
  Task t = localTask(thread, "Quarterly report", "Outline");
  suggest(thread, {{{"kind", "task"}, {"title", "Quarterly report for Ann"}, {"action", "update"},
                    {"targetTaskID", "task:" + t.id}, {"reason", "Asked"}, {"evidence", "Could you send"},
                    {"sourceID", thread}}});
  auto a = generate({{"mode", "tasks"}, {"threadId", thread}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = proposalsOf(a).at(0);
  ASSERT_EQ(p["kind"], "task_update");

  // The user's edit gives the task a new stamp, which no longer fits the one the suggestion was
  // based on. The conversation itself is unchanged, so the refusal below concerns the task alone.
  auto put = call("PUT", "/tasks/" + t.id,
                  nlohmann::json{{"title", "Report, my words"}, {"notes", "Mine"}, {"status", "todo"},
                                 {"dueDate", ""}, {"threadId", thread}}
                      .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  auto refused = approve(p["id"]);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), "task changed since recommendation: review the task again before approving");
  auto stored = store->localTask(t.id);
  EXPECT_EQ(stored->title, "Report, my words");
  // An unchanged stamp shows that the refused approval did not write to the task at all, not even
  // the same values.
  EXPECT_EQ(stored->updatedAt, parsed(put)["updatedAt"]);
  EXPECT_EQ(proposalState(p["id"]), "pending");
}

TEST_F(Approval, AppliedChangesAreStampedAfterTheStoredStamp) {
  Task t = localTask(thread, "Quarterly report");
  // The stored stamp lies ahead of the clock.
  exec("UPDATE tasks SET updated_at = '2025-02-19T21:30:00.000Z' WHERE id = '" + t.id + "'");
  // The empty title and notes mean no change, so the title survives below. The last field is the
  // stamp the caller last saw and must equal the stored one.
  taskMutation done{t.id, "", "", "", "", thread, "2025-02-19T21:30:00.000Z"};
  auto applied = store->applyTaskMutation(done, true, std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds)));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->status, "done");
  EXPECT_EQ(applied->title, "Quarterly report");
  // The clock says 21:20 and the stored stamp 21:30, so using the clock would move the stamp
  // backwards. It becomes the stored stamp plus one millisecond instead, and still differs from
  // the old one.
  EXPECT_EQ(applied->updatedAt, "2025-02-19T21:30:00.001Z");
  // The same mutation still carries the stamp ending in .000Z while the task now has .001Z, so a
  // repeat is refused.
  auto stale = store->applyTaskMutation(done, true);
  EXPECT_TRUE(stale.error().is(kTaskChanged));
}

TEST_F(Approval, AStaleVersionOrADismissedProposalWritesNothing) {
  auto p = fileTask();
  auto stale = approve(p["id"], {{"expectedVersion", std::string(64, '0')}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorOf(stale), kSuggestionChanged);
  EXPECT_EQ(tasks(), 0);
  EXPECT_EQ(proposalState(p["id"]), "pending");

  // A task proposal accepts neither an invitation flag nor a follow-up edit, and an edited task
  // may not move to another thread. Reading the oversized body as missing would approve the
  // proposal without checking the version it carries.
  for (auto [body, status] : std::vector<std::pair<nlohmann::json, int>>{
           {{{"sendInvitations", true}}, 400},
           {{{"followup", {{"threadId", thread}, {"title", "x"}, {"dueAt", "2025-03-01T00:00:00Z"}}}}, 400},
           {{{"task", {{"title", "Edited"}, {"status", "todo"}, {"threadId", "elsewhere"}}}}, 400},
           // Cut for its size on the way in, so it arrives empty: never read as no body at all.
           {{{"expectedVersion", std::string(64, '0')}, {"pad", std::string(1100 * 1024, 'x')}}, 400},
       }) {
    // The message is cut to 200 characters because the last body is over a megabyte long.
    EXPECT_EQ(approve(p["id"], body).status, status) << body.dump().substr(0, 200);
  }
  // Valid JSON is not enough: an array is refused where an object is expected.
  EXPECT_EQ(call("POST", "/assistant/proposals/" + p["id"].get<std::string>() + "/approve", "[1]").status, 400);
  EXPECT_EQ(tasks(), 0);

  ASSERT_EQ(call("DELETE", "/assistant/proposals/" + p["id"].get<std::string>()).status, 204);
  // A dismissed proposal is still known, so approving it is a bad request, while an unknown id is
  // not found.
  EXPECT_EQ(approve(p["id"]).status, 400);
  EXPECT_EQ(approve("proposal-UNKNOWN").status, 404);
}

TEST_F(Approval, ConcurrentApprovalAndDismissalHaveExactlyOneOutcome) {
  for (int round = 0; round < 5; ++round) {
    auto p = fileTask("Task of round " + std::to_string(round));
    http::InProcessAnswer approved, dismissed;
    // Each thread writes to its own answer, and both are read after the joins, so the test adds no
    // race of its own.
    std::jthread a([&] { approved = approve(p["id"]); });
    std::jthread d([&] { dismissed = call("DELETE", "/assistant/proposals/" + p["id"].get<std::string>()); });
    a.join();
    d.join();
    bool approvedWon = approved.status == 200;
    // Two booleans that must differ: one request wins and the other loses, in whichever order they
    // ran.
    EXPECT_NE(approvedWon, dismissed.status == 204) << approved.body << dismissed.body;
    EXPECT_EQ(proposalState(p["id"]), approvedWon ? "approved" : "dismissed");
    // The loser's answer depends on which it was: a late dismissal gets 404 and a late approval
    // 400.
    EXPECT_EQ(dismissed.status, approvedWon ? 404 : 204);
    EXPECT_EQ(approved.status, approvedWon ? 200 : 400);
  }
  // Over the five rounds, the tasks must equal the approvals, so a dismissal that won left no task
  // behind.
  EXPECT_EQ(tasks(), count("SELECT COUNT(*) FROM assistant_proposals WHERE state = 'approved'"));
}

TEST_F(Approval, AConversationDeletedBeforeApprovalRefusesAndKeepsTheProposal) {
  auto task = fileTask();
  auto followup = fileFollowUp();
  ASSERT_EQ(followup["kind"], "followup");
  // With its last message gone the thread row disappears too, as the next line makes sure, so the
  // approvals below have no conversation to compare with.
  for (const char* id : {"<q@x>", "<s@x>"}) ASSERT_TRUE(store->DeleteMessage(std::string(mailtest::kAcc) + "/" + id));
  ASSERT_EQ(count("SELECT COUNT(*) FROM threads"), 0);

  // The two kinds fail differently: the task is refused by the fingerprint check with 409, the
  // follow-up because its thread is not found, with 404. Both must stay pending and write nothing.
  auto t = approve(task["id"]);
  EXPECT_EQ(t.status, 409);
  EXPECT_EQ(errorOf(t), kConversationChanged);
  EXPECT_EQ(approve(followup["id"]).status, 404);
  EXPECT_EQ(proposalState(task["id"]), "pending");
  EXPECT_EQ(proposalState(followup["id"]), "pending");
  EXPECT_EQ(tasks(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 0);
}

TEST_F(Approval, AFollowUpIsCreatedWithTheUsersEditAndItsOwnBaseline) {
  auto p = fileFollowUp();
  auto payload = p["payload"];
  // The suggestion said 09:00 at +01:00, which is stored as 08:00 UTC with milliseconds.
  EXPECT_EQ(payload["dueAt"], "2025-02-25T08:00:00.000Z");
  EXPECT_EQ(payload["baselineMessageId"], std::string(mailtest::kAcc) + "/<s@x>");
  // An edit may change the title and the due time, but naming another baseline message is refused.
  auto refused = approve(p["id"], {{"followup",
                                    {{"threadId", thread}, {"title", "x"}, {"dueAt", "2025-02-26T08:00:00Z"},
                                     {"baselineMessageId", "other"}}}});
  EXPECT_EQ(refused.status, 400);
  auto a = approve(p["id"], {{"followup", {{"threadId", thread}, {"title", " Ask Ann again "},
                                           {"dueAt", "2025-02-26T08:00:00Z"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The edited title is trimmed, and the proposal itself takes it over, not just the follow-up
  // made from it.
  EXPECT_EQ(parsed(a)["proposal"]["title"], "Ask Ann again");
  EXPECT_EQ(parsed(a)["result"]["baselineMessageId"], payload["baselineMessageId"]);
  // The edited time comes back as it was sent, without the milliseconds that the suggested one was
  // given.
  EXPECT_EQ(parsed(a)["result"]["dueAt"], "2025-02-26T08:00:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 1);
}

TEST_F(Approval, LocalWorkAndResolutionStandOrFallTogether) {
  auto p = fileTask();
  // Resolution fails after the task was made: the task must not outlive the failed approval.
  exec("CREATE TEMP TRIGGER refuse_resolution BEFORE UPDATE OF state ON assistant_proposals "
       "BEGIN SELECT RAISE(ABORT, 'resolution refused'); END");
  // The trigger aborts the update of the state column, which rolls back the task made earlier in
  // the same approval.
  auto failed = approve(p["id"]);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(tasks(), 0);
  EXPECT_EQ(proposalState(p["id"]), "pending");
  exec("DROP TRIGGER refuse_resolution");
  // With the trigger gone the same proposal goes through and makes one task, so the failed attempt
  // left nothing in the way.
  ASSERT_EQ(approve(p["id"]).status, 200);
  EXPECT_EQ(tasks(), 1);
}

TEST_F(Approval, AnEventWhoseFirstAnswerWasLostIsFoundByItsIdOnRetry) {
  // The calendar is primary and owned by the account, so the event has somewhere to be written.
  calendar.addCalendar({{"id", "primary-cal"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
  answerWith({{"text", "A meeting."},
              {"sourceIDs", {thread}},
              {"suggestions",
               {{{"kind", "event"}, {"summary", "Report review"}, {"start", "2025-02-20T10:00:00Z"},
                 {"end", "2025-02-20T11:00:00Z"}, {"sourceID", thread}}}}});
  auto a = generate({{"mode", "schedule"}, {"threadId", thread}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = proposalsOf(a).at(0);

  // The insert is made but its answer never arrives, and neither does the look-up after it.
  calendar.loseNextInsertAnswer();
  // The look-up by event id answers 503, so the first approval cannot tell whether its insert
  // succeeded. It has to report failure and leave the proposal pending.
  calendar.script({"/events/" + proposalEventId(p["id"]), 503, "{}", {}, "GET"});
  auto first = approve(p["id"]);
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(errorOf(first), "invalid request: event approval failed");
  EXPECT_EQ(proposalState(p["id"]), "pending");

  // The retry sends an insert with the same id, derived from the proposal, so it meets the event
  // already made instead of adding a second one.
  auto second = approve(p["id"]);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(parsed(second)["result"]["id"], proposalEventId(p["id"]));
  EXPECT_EQ(parsed(second)["result"]["summary"], "Report review");
  EXPECT_EQ(calendar.requestsTo("POST", "/events").size(), 2u);
  EXPECT_FALSE(calendar.event("primary-cal", proposalEventId(p["id"])).is_null());
  std::size_t stored = 0;
  // Each comparison adds 1 when true, so two requests with the expected id give 2.
  for (const auto& r : calendar.requestsTo("POST", "/events"))
    stored += r.json().value("id", "") == proposalEventId(p["id"]);
  EXPECT_EQ(stored, 2u) << "both attempts asked for the one id";
}

TEST_F(Approval, EventIdsAreBase32HexOfTheProposalIdsHash) {
  // SHA-256("proposal-ABC") in base32 with the alphabet 0-9, a-v, cut to 32 characters.
  std::string id = proposalEventId("proposal-ABC");
  // Each character carries 5 bits, so 32 characters keep 160 of the hash's 256 bits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  // The same proposal has to give the same id each time, since a retry relies on it to find an
  // event made earlier.
  EXPECT_EQ(id, proposalEventId("proposal-ABC"));
  EXPECT_NE(id, proposalEventId("proposal-ABD"));
}

TEST_F(Approval, DeferralIsBoundedToTheComingYear) {
  auto p = fileTask();
  const std::string path = "/assistant/proposals/" + p["id"].get<std::string>() + "/defer";
  // The clock stands at 2025-02-19T21:20:00Z. The first value is exactly now and so not in the
  // future, the second is one second past a year, and the third is no date.
  for (const char* until : {"2025-02-19T21:20:00Z", "2026-02-19T21:20:01Z", "tomorrow"})
    EXPECT_EQ(call("POST", path, nlohmann::json{{"until", until}}.dump()).status, 400) << until;
  // 22:20 at +01:00 is 21:20 UTC, exactly one year ahead: the upper end is allowed, unlike the
  // lower one. The answer gives the time in UTC.
  auto a = call("POST", path, nlohmann::json{{"until", "2026-02-19T22:20:00+01:00"}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parsed(a)["proposal"]["deferredUntil"], "2026-02-19T21:20:00.000Z");
  EXPECT_EQ(call("POST", "/assistant/proposals/proposal-NONE/defer",
                 nlohmann::json{{"until", "2025-03-01T00:00:00Z"}}.dump())
                .status,
            404);
  auto listed = parsed(call("GET", "/assistant/proposals"))["proposals"];
  // A deferred proposal still appears in the list, with its date.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["deferredUntil"], "2026-02-19T21:20:00.000Z");
}

TEST_F(Approval, AgentsCannotFillTheQueueBeyondItsBound) {
  // The queue is filled through the store directly, up to the bound; the one request over it then
  // goes through the route.
  for (int i = 0; i < kMaxPendingAgentProposals; ++i) {
    proposalInput in;
    in.kind = "task";
    in.title = "Agent task " + std::to_string(i);
    in.source = "mcp";
    in.payload.text = R"({"title":"t","status":"todo"})";
    ASSERT_TRUE(store->addProposal(in)) << i;
  }
  auto refused = call("POST", "/assistant/proposals",
                      nlohmann::json{{"kind", "task"}, {"title", "One more"}, {"source", "mcp"},
                                     {"payload", {{"title", "One more"}, {"status", "todo"}}}}
                          .dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused),
            "Too many agent proposals are waiting for review. Approve or dismiss some before an agent files more.");
  // The assistant's own suggestions are not held back by agents.
  EXPECT_EQ(fileTask()["source"], "ai");
  // The 500 from the agent and the assistant's own one make 501, so the refused proposal was not
  // stored.
  EXPECT_EQ(parsed(call("GET", "/assistant/proposals"))["proposals"].size(), 501u);
}

}  // namespace
}  // namespace velmora::assistant::testing
