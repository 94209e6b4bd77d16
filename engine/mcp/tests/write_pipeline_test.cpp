// Direct writes: permission, strict validation into one canonical form, the ledger that runs a
// request id once and answers replays from the receipt, and the task and draft executors.
#include <thread>

#include "core/store/store.hpp"
#include "mcp/tests/agent_fixture.hpp"
#include "writes/write_records.hpp"

using namespace velmora;
using namespace velmora::agenttest;
using velmora::mailtest::incoming;
using velmora::mailtest::kAcc;
using velmora::mailtest::kDemo;

namespace {

// The access test compares this text in full, so a change of its wording has to be made here as
// well.
const char* kDisabled =
    "invalid request: Direct MCP writes are not enabled for this connection. Enable write access in Brisel settings "
    "or reconnect with a write-enabled remote grant.";

// Each test starts with write access granted, and a test about refusal takes it away again with
// allow.
class Writes : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    allow(true, true);
  }
  // The id and title are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  std::string createTask(const std::string& id, const std::string& title = "Write report") {
    return R"({"requestId":")" + id + R"(","task":{"title":")" + title + R"(","status":"todo"}})";
  }
  // This reads the store directly and not a tool's answer, so it shows what was really kept. A
  // missing task marks the test as failed and gives a null value, so nothing is read through an
  // empty result.
  Json storedTask(const std::string& id) {
    auto t = store->localTask(id);
    EXPECT_TRUE(t);
    return t ? Json::parse(json::encode(*t).text) : Json();
  }
};

}  // namespace

// The decoder is called alone, without the fixture, so the tool name and the argument text decide
// each case.
TEST(WriteArguments, EveryRuleIsCheckedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string tool, args;
    bool ok;
  };
  const std::string task = R"("task":{"title":"T","status":"todo"})";
  // One hour with a named zone is the smallest complete timed form, and the cases add to it or
  // combine it with dates.
  const std::string timed = R"("start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z","timeZone":"Europe/Berlin")";
  // The text is inserted inside the event object after the summary, so it must be empty or begin
  // with a comma. The etag contains quotation marks of its own, which is why they are escaped.
  auto update = [](const std::string& event) {
    return R"({"requestId":"req-0001","accountId":"a","eventId":"ev_1","event":{"calendarId":"c","etag":"\"3\"","summary":"S")" +
           event + "}}";
  };
  // A new event has no event id and no etag yet, so this form lacks both. The inserted text
  // follows the same comma rule.
  auto create = [](const std::string& event) {
    return R"({"requestId":"req-0001","accountId":"a","event":{"calendarId":"c","summary":"S")" + event + "}}";
  };
  // Request ids pass with the 8 characters of "req-0001" and fail with 7 or with 129. A change may
  // span 300 days, January 1 to October 28, while a new timed event of 8 days and a new all-day
  // event of 32 days are refused. Times and dates exclude each other, and a start date needs its
  // end date. Guests are bare addresses, and two that differ in letter case count as the same
  // guest.
  for (const Case& c : std::vector<Case>{
           {"plain create", "create_task", R"({"requestId":"req-0001",)" + task + "}", true},
           {"request id of 7", "create_task", R"({"requestId":"req-001",)" + task + "}", false},
           {"request id with a slash", "create_task", R"({"requestId":"req/0001",)" + task + "}", false},
           {"request id with a blank", "create_task", R"({"requestId":"req 0001",)" + task + "}", false},
           {"request id of 129", "create_task", R"({"requestId":")" + std::string(129, 'r') + "\"," + task + "}", false},
           {"create with a task id", "create_task", R"({"requestId":"req-0001","taskId":"t",)" + task + "}", false},
           {"update without stamp", "update_task", R"({"requestId":"req-0001","taskId":"t",)" + task + "}", false},
           {"update", "update_task", R"({"requestId":"req-0001","taskId":"t","expectedUpdatedAt":"x",)" + task + "}", true},
           {"undeclared member", "delete_task", R"({"requestId":"req-0001","taskId":"t","expectedUpdatedAt":"x","y":1})", false},
           {"create draft with draft id", "create_draft", R"({"requestId":"req-0001","draft":{"accountId":"a","subject":"s","body":"b","draftId":"d"}})", false},
           {"update draft without draft id", "update_draft", R"({"requestId":"req-0001","draft":{"accountId":"a","subject":"s","body":"b"}})", false},
           {"send with draft id", "send_email", R"({"requestId":"req-0001","draft":{"accountId":"a","subject":"s","body":"b","draftId":"d"}})", true},
           {"account with line end", "send_email", R"({"requestId":"req-0001","draft":{"accountId":"a\n","subject":"s","body":"b"}})", false},
           {"timed change", "update_event", update("," + timed), true},
           {"change of 300 days", "update_event", update(R"(,"start":"2026-01-01T00:00:00Z","end":"2026-10-28T00:00:00Z","timeZone":"")"), true},
           {"all-day change", "update_event", update(R"(,"startDate":"2026-03-01","endDate":"2026-03-02")"), true},
           {"change without times", "update_event", update(""), false},
           {"start date alone", "update_event", update(R"(,"startDate":"2026-03-01")"), false},
           {"both forms", "update_event", update("," + timed + R"(,"startDate":"2026-03-01","endDate":"2026-03-02")"), false},
           {"unknown zone", "update_event", update(R"(,"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z","timeZone":"Mars/Base")"), false},
           {"empty optional values", "update_event", update("," + timed + R"(,"description":"","guests":[],"colorId":"")"), true},
           {"bad event id", "update_event", R"({"requestId":"req-0001","accountId":"a","eventId":"a/b","event":{}})", false},
           {"new timed event", "create_event", create("," + timed), true},
           {"new event of 8 days", "create_event", create(R"(,"start":"2026-03-01T00:00:00Z","end":"2026-03-09T00:00:00Z")"), false},
           {"new all-day event of 32 days", "create_event", create(R"(,"startDate":"2026-03-01","endDate":"2026-04-02")"), false},
           {"new event with a named guest", "create_event", create("," + timed + R"(,"guests":["Bob <bob@example.com>"])"), false},
           {"twice the same guest", "create_event", create("," + timed + R"(,"guests":["a@example.com","A@example.com"])"), false},
           {"delete event", "delete_event", R"({"requestId":"req-0001","accountId":"a","calendarId":"c","eventId":"e","etag":"\"1\""})", true},
           {"not a write tool", "list_tasks", "{}", false},
       }) {
    auto r = decodeMCPWrite(c.tool, c.args);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // The refusal has the same text whichever rule was broken, so the case name is needed to
      // tell the rows apart.
      EXPECT_EQ(r.error().text(), "invalid request") << c.name;
    }
  }
}

// Replays are recognised by comparing arguments, so two spellings of one request must give the
// same text. Member order, letter case of the names, blanks and an empty optional draft field make
// no difference.
TEST(WriteArguments, TheCanonicalFormIgnoresSpellingAndKeepsPresentEmptyChanges) {
  auto a = decodeMCPWrite("create_draft", R"({"requestId":"req-0001","draft":{"accountId":"a","subject":"s","body":"b","to":""}})");
  auto b = decodeMCPWrite("create_draft", R"( { "DRAFT" : {"body":"b", "Subject":"s","accountId":"a"}, "requestid":"req-0001" } )");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->canonical, b->canonical);
  // The exact text is fixed here because the argument hash is taken over it. Another member order,
  // or an empty "to" kept in place, would change the hash of the same request.
  EXPECT_EQ(a->canonical, R"({"requestId":"req-0001","draft":{"accountId":"a","subject":"s","body":"b"}})");
  // The tool name goes into the hash too, so a request id used for one tool cannot pass as the
  // same write under another.
  EXPECT_NE(writeArgumentHash("create_draft", a->canonical), writeArgumentHash("update_draft", a->canonical));

  // The text stops inside the event object, and each use adds its members and closes both braces.
  const std::string head =
      R"({"requestId":"req-0001","accountId":"a","eventId":"e1","event":{"calendarId":"c","etag":"t","summary":"S","startDate":"2026-03-01","endDate":"2026-03-02")";
  // For an event change, an empty value asks for the field to be cleared and null leaves it alone.
  // The canonical form has to keep the two apart: the empty description, guest list and colour
  // stay in it, and the null ones vanish.
  auto cleared = decodeMCPWrite("update_event", head + R"(,"description":"","guests":[],"colorId":""}})");
  auto untouched = decodeMCPWrite("update_event", head + R"(,"description":null,"guests":null}})");
  ASSERT_TRUE(cleared && untouched);
  EXPECT_NE(cleared->canonical.find(R"("description":"")"), std::string::npos) << cleared->canonical;
  EXPECT_NE(cleared->canonical.find(R"("guests":[])"), std::string::npos);
  EXPECT_NE(cleared->canonical.find(R"("colorId":"")"), std::string::npos);
  EXPECT_EQ(untouched->canonical.find("description"), std::string::npos) << untouched->canonical;
  EXPECT_EQ(untouched->canonical.find("guests"), std::string::npos);
}

// Access is decided before anything else, so a refused call leaves no trace in the ledger and its
// request id stays free.
TEST_F(Writes, WritesNeedWriteAccessAndRecordNothingWithout) {
  allow(true, false);
  for (const char* tool : {"create_task", "update_task", "delete_task", "create_event", "update_event",
                                  "delete_event", "create_draft", "update_draft", "send_email", "delete_draft"}) {
    // All ten tools get the arguments of create_task, which do not fit the others. They still
    // answer with the access text, so permission is checked before the arguments are.
    auto r = call(tool, createTask("req-0001"));
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().text(), kDisabled);
    EXPECT_TRUE(r.error().is(kWritesDisabled));
    // The error matches both kinds, so code that handles invalid requests in general also catches
    // this one.
    EXPECT_TRUE(r.error().is(kRequestInvalid));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_write_requests"), 0);
  EXPECT_TRUE(call("list_tasks", "{}"));
  // The write switch does not help while the first switch is off, so a local write needs both.
  allow(false, true);
  EXPECT_EQ(refusal("create_task", createTask("req-0001")), kDisabled);
  // A remote job's grant decides for itself, with the remote connection on.
  ToolContext remote;
  // The grant alone is not enough while the remote connection is off, as the next check shows.
  remote.remoteWrite = true;
  EXPECT_FALSE(manager->mayWrite(remote));
  // The local write switch is turned off here to show that a remote call with a grant does not
  // depend on it.
  exec("UPDATE mcp_settings SET remote_enabled = 1, write_enabled = 0 WHERE id = 1");
  EXPECT_TRUE(manager->mayWrite(remote));
  // With the same settings but no grant, the call falls back to the local write switch, which is
  // off.
  remote.remoteWrite = false;
  EXPECT_FALSE(manager->mayWrite(remote));
}

// The first call writes the task and stores its receipt. A later call with the same id and equal
// arguments gets that receipt back without a second task or notice.
TEST_F(Writes, ARequestIdRunsOnceAndReplaysItsReceipt) {
  auto first = value("create_task", createTask("req-once-1"));
  EXPECT_EQ(first["requestId"], "req-once-1");
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["result"]["title"], "Write report");
  EXPECT_EQ(first["result"]["source"], "local");
  EXPECT_EQ(notices.load(), 1);
  // Same arguments spelled differently: the same write.
  auto again = value("create_task", R"({"task":{"status":"todo","title":"Write report","notes":""},"requestId":"req-once-1"})");
  EXPECT_EQ(again, first);
  EXPECT_EQ(notices.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  // An id is tied to its first arguments. Answering with the old receipt here would tell the
  // caller that "Other title" had been written.
  EXPECT_EQ(refusal("create_task", createTask("req-once-1", "Other title")),
            "invalid request: requestId already belongs to different write arguments");
  // The refused reuse must not disturb the entry of the first write, which still counts as
  // completed.
  EXPECT_EQ(one<std::string>("SELECT state FROM mcp_write_requests WHERE request_id = 'req-once-1'"), "completed");
}

// The calls race for one ledger entry. One of them may write, and the others must get an answer
// without writing.
TEST_F(Writes, TenSimultaneousCallsWithOneRequestIdWriteOnce) {
  std::vector<std::thread> callers;
  // The list gets its full size before the threads start and each thread fills its own element, so
  // no lock is needed.
  std::vector<Json> answers(10);
  // The index is captured by value, because the loop changes it while the threads are running.
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&, i] {
      auto r = call("create_task", createTask("req-together"));
      if (r && *r) answers[i] = Json::parse((*r)->text);
    });
  // The answers and the table may be read only after every caller has finished.
  for (auto& t : callers) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  for (const auto& a : answers) {
    ASSERT_EQ(a["requestId"], "req-together") << a.dump();
    // Timing decides what a later caller sees: the finished receipt, or this status while the
    // first call is still at work. Both are correct, so the test accepts either.
    if (a["status"] == "unknown")
      EXPECT_EQ(a["message"], "This write already started. Inspect the mailbox/calendar/tasks before taking further "
                              "action. Do not retry with a new requestId.");
    else
      EXPECT_EQ(a["status"], "completed");
  }
  EXPECT_EQ(notices.load(), 1);
}

// An update or a delete names the updatedAt value its caller last read, and it goes through only
// if the stored task still has that value.
TEST_F(Writes, TaskWritesAreConditionalOnTheStampLastRead) {
  auto made = value("create_task", createTask("req-make-1"))["result"];
  std::string id = made["id"], stamp = made["updatedAt"];
  auto stale = R"({"requestId":"req-stale-1","taskId":")" + id +
               R"(","expectedUpdatedAt":"2020-01-01T00:00:00.000Z","task":{"title":"New","status":"done"}})";
  EXPECT_EQ(refusal("update_task", stale), "task changed since recommendation");
  // The stale stamp is noticed before the ledger is written, so the request id has not been used
  // up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_write_requests WHERE request_id = 'req-stale-1'"), 0);

  // The stamp of this row matches, so its source is what makes the delete fail: a task that is not
  // local counts as not found.
  exec("INSERT INTO tasks (id, title, source, updated_at) VALUES ('linear-1', 'Imported', 'linear', 'x')");
  EXPECT_EQ(refusal("delete_task", R"({"requestId":"req-lin-01","taskId":"linear-1","expectedUpdatedAt":"x"})"),
            "not found");
  // A task may not point to a thread that does not exist. Here this is an invalid request, while
  // prepare_task answers "not found".
  EXPECT_EQ(refusal("create_task", R"({"requestId":"req-thr-01","task":{"title":"T","status":"todo","threadId":"gone"}})"),
            "invalid request");

  // A stamp ahead of the clock still grows by a millisecond.
  exec("UPDATE tasks SET updated_at = '2099-01-01T00:00:00.000Z' WHERE id = '" + id + "'");
  auto updated = value("update_task", R"({"requestId":"req-upd-01","taskId":")" + id +
                                          R"(","expectedUpdatedAt":"2099-01-01T00:00:00.000Z","task":{"title":" New ","status":"done","threadId":""}})");
  EXPECT_EQ(updated["status"], "completed");
  // The stamp goes from .000 to .001. Taking the clock's time would move it backwards, and keeping
  // it would let a caller with the old stamp overwrite this change.
  EXPECT_EQ(updated["result"]["updatedAt"], "2099-01-01T00:00:00.001Z");
  EXPECT_EQ(updated["result"]["title"], "New");

  // Changed between the first-use check and the write: the other writer's change stays.
  auto decoded = decodeMCPWrite("update_task", R"({"requestId":"req-race-1","taskId":")" + id +
                                                   R"(","expectedUpdatedAt":"2099-01-01T00:00:00.001Z","task":{"title":"Mine","status":"todo"}})");
  ASSERT_TRUE(decoded);
  // The two steps of a write are called by hand here, so that another change can be placed between
  // them.
  ASSERT_TRUE(manager->validateMCPWriteTarget("update_task", decoded->canonical));
  // This stands for another writer: the task moves on to .002 while the decoded request still
  // expects .001.
  exec("UPDATE tasks SET title = 'Theirs', updated_at = '2099-01-01T00:00:00.002Z' WHERE id = '" + id + "'");
  // The check that passed a moment ago no longer holds, so the write has to test the stamp again
  // by itself.
  auto lost = manager->dispatchMCPWrite({}, "update_task", decoded->canonical);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(kTaskChanged));
  EXPECT_EQ(storedTask(id)["title"], "Theirs");

  // The delete uses .002, the stamp the other writer left. With .001 it would be refused like the
  // update.
  auto removed = value("delete_task", R"({"requestId":"req-del-01","taskId":")" + id +
                                          R"(","expectedUpdatedAt":"2099-01-01T00:00:00.002Z"})");
  EXPECT_EQ(removed["result"], Json({{"deleted", true}, {"taskId", id}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source = 'local'"), 0);
}

TEST_F(Writes, DraftWritesCheckTheirTargetsAndReportUnconfirmedSends) {
  std::string mine = add(incoming({.id = "m@x"})).threadId;
  std::string demo = add(incoming({.id = "d@x"}, kDemo)).threadId;
  // The extra text goes inside the draft object after the body, so it must be empty or begin with
  // a comma.
  auto draft = [](const std::string& id, const std::string& extra) {
    return R"({"requestId":")" + id + R"(","draft":{"accountId":"acc-imap","subject":"Hi","body":"Hello")" + extra + "}}";
  };
  auto saved = value("create_draft", draft("req-draft-1", R"(,"to":"bob@example.com","threadId":")" + mine + "\""));
  // The result of a saved draft is its id alone. The thread is checked on what reached the syncer.
  EXPECT_EQ(saved["result"], Json({{"draftId", "draft-1"}}));
  EXPECT_EQ(syncer.saved.size(), 1u);
  EXPECT_EQ(syncer.saved[0].threadId, mine);

  struct Case {
    const char* name;
    std::string tool, args, error;
  };
  // The arguments of these cases are well formed, and their targets are what is wrong: a thread in
  // another account, a received message used as a draft, an unknown account, or an account without
  // a calendar. Sending also demands a recipient and says so in its own words.
  for (const Case& c : std::vector<Case>{
           {"thread of another account", "create_draft", draft("req-bad-001", R"(,"threadId":")" + demo + "\""), "invalid request"},
           {"no recipient", "send_email", draft("req-bad-002", ""), "Add at least one recipient."},
           {"replaced message not a draft", "update_draft", draft("req-bad-003", R"(,"draftId":"m@x")"), "invalid request"},
           {"delete a received message", "delete_draft", R"({"requestId":"req-bad-004","accountId":"acc-imap","draftId":"m@x"})", "invalid request"},
           {"unknown account", "create_draft", R"({"requestId":"req-bad-005","draft":{"accountId":"nobody","subject":"s","body":"b"}})", "not found"},
           {"event on a password account", "delete_event", R"({"requestId":"req-bad-006","accountId":"acc-imap","calendarId":"c","eventId":"e","etag":"t"})", "invalid request"},
       }) {
    EXPECT_EQ(refusal(c.tool, c.args), c.error) << c.name;
  }
  // The targets are checked before the ledger entry is made, so a corrected call may use the same
  // request id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_write_requests WHERE request_id LIKE 'req-bad-%'"), 0);

  // From here on the syncer fails its sends, which tests an error that comes after the write has
  // begun.
  syncer.refuse = "550 relaying denied";
  // After a failed send nobody can be sure that the message did not leave, so the answer is a
  // receipt with status "unknown" and not an error that invites another try.
  auto unsure = value("send_email", draft("req-send-1", R"(,"to":"bob@example.com")"));
  EXPECT_EQ(unsure, Json({{"requestId", "req-send-1"},
                          {"status", "unknown"},
                          {"message", "The write outcome could not be confirmed. Inspect the target before taking "
                                      "further action; do not retry with a new requestId."}}));
  // The same request id gets the stored answer again. The syncer still counts one attempt, so the
  // message was not sent twice.
  EXPECT_EQ(value("send_email", draft("req-send-1", R"(,"to":"bob@example.com")")), unsure);
  EXPECT_EQ(syncer.sent.size(), 1u);
}

// A stop before the start still uses up the request id: the call answers with a receipt, and a
// later call with that id does not run the write either.
TEST_F(Writes, AWriteWhoseCallEndedBeforeItRanNeverRuns) {
  std::stop_source gone;
  gone.request_stop();
  ToolContext ended;
  ended.stop = gone.get_token();
  // The stop is requested before the call, so the write finds it already set and the result does
  // not depend on timing.
  auto r = manager->callTool(ended, "create_task", createTask("req-ended-1"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(Json::parse((*r)->text)["message"],
            "Write stopped before completion; inspect its target before another action.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  // This call has no stop set, yet it is turned away because the ledger already holds the id. The
  // task table stays empty.
  EXPECT_EQ(value("create_task", createTask("req-ended-1"))["message"],
            "This write already started. Inspect the mailbox/calendar/tasks before taking further action. Do not "
            "retry with a new requestId.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}
