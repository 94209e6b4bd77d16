// Reply reminders over HTTP against an encrypted store: the baseline, reply detection on every
// read with replies arriving through the message import, the exact sentences of refusals,
// snooze and dismissal, due claims, and thread merges.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <vector>

#include "planner/tests/planner_front.hpp"

using namespace velmora;
using velmora::mailtest::box;
using velmora::mailtest::incoming;
using velmora::mailtest::kAcc;
using velmora::mailtest::kMe;
using velmora::mailtest::MessageShape;
using velmora::testing::PlannerFront;
using Json = nlohmann::json;

namespace {

// One day after the 2026-01-10T09:00:00Z at which the clock stands until a test moves it, so a
// reminder with this time is accepted and not yet due.
constexpr const char* kDue = "2026-01-11T09:00:00Z";

// Drives the routes as a client would: mail goes in through `add`, requests through `call`, and
// answers come back as parsed JSON. The helpers that return a value check the status with EXPECT,
// because gtest's ASSERT macros need a function returning void.
class FollowUpRoutes : public PlannerFront {
 protected:
  // A conversation: bob writes (minute 1), the user answers (minute 2). Gives the thread id.
  std::string conversation(const std::string& tag) {
    add(incoming({.id = tag + "@in", .minute = 1, .from = "bob@example.com"}));
    // Minute 2 is 2024-03-01T10:02:00Z, the baseline date of a reminder on this thread. A message
    // has to be dated later than that to count as an answer.
    return add(incoming(
                   {.id = tag + "@out", .refs = {tag + "@in"}, .minute = 2, .from = kMe, .to = {"bob@example.com"}},
                   kAcc, box(kAcc, "Sent")))
        .threadId;
  }
  // A stored message id is the account id, a slash and the header id, so "c@out" becomes kAcc +
  // "/c@out".
  std::string messageId(const std::string& headerId) { return std::string(kAcc) + "/" + headerId; }

  testclient::Answer post(const Json& body) { return call("POST", "/followups", body.dump()); }
  Json created(const Json& body) {
    auto a = post(body);
    EXPECT_EQ(a.status, 200) << a.body;
    // With exceptions switched off, a body that is not JSON gives a discarded value, and the test
    // goes on to report its own failures.
    return Json::parse(a.body, nullptr, false);
  }
  Json list() {
    auto a = call("GET", "/followups");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  // Reads the whole list through GET, so each call also runs reply detection before the reminder
  // is looked at. For a missing id it records a failure and gives an empty object, on which a
  // lookup such as ["state"] yields null and fails the caller's comparison without throwing.
  Json find(const std::string& id) {
    for (const auto& f : list())
      if (f["id"] == id) return f;
    ADD_FAILURE() << "reminder " << id << " not listed";
    return Json::object();
  }
  // Not a plain read: the reminders it returns are marked as announced, so a second call at the
  // same clock time does not return them again.
  Json claim() {
    auto a = call("POST", "/followups/due");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false);
  }
};

// The body holds no baseline, which leaves the choice of the latest sent message to the store.
// Tests that name a baseline or a state add those members themselves.
Json reminder(const std::string& thread, const std::string& due = kDue, const std::string& title = "Chase Bob") {
  return {{"threadId", thread}, {"title", title}, {"dueAt", due}};
}

// Gives "" when the body has no "error" member. The body must be a JSON object, since value()
// throws on other kinds of JSON.
std::string errorOf(const testclient::Answer& a) { return Json::parse(a.body, nullptr, false).value("error", ""); }

}  // namespace

// The conversation holds an incoming message at minute 1 and a sent one at minute 2, and the
// reminder must take the second as its baseline. The due time 11:00:00.250+02:00 must come back as
// 09:00:00.25Z, and the title without its outer spaces.
TEST_F(FollowUpRoutes, CreationIsPinnedToTheLatestSentMessageAndAnswersEveryMember) {
  std::string thread = conversation("c");
  auto a = post(reminder(thread, "2026-01-11T11:00:00.250+02:00", "  Chase Bob  "));
  ASSERT_EQ(a.status, 200) << a.body;
  auto r = Json::parse(a.body);
  std::string id = r["id"];
  EXPECT_TRUE(id.starts_with("followup-")) << id;
  // The prefix "followup-" takes 9 characters and the rest 26. The search below starts at index 9
  // because the lower-case prefix is itself outside the Base32 alphabet.
  EXPECT_EQ(id.size(), 9u + 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 9), std::string::npos) << id;
  // Every member but repliedMessageId, in order; the due time converted to UTC with "Z".
  EXPECT_EQ(a.body,
            fmt::format(R"({{"id":"{}","threadId":"{}","title":"Chase Bob","dueAt":"2026-01-11T09:00:00.25Z",)"
                        R"("baselineMessageId":"{}","baselineDate":"2024-03-01T10:02:00Z","state":"waiting",)"
                        R"("notifiedAt":"","createdAt":"2026-01-10T09:00:00Z","updatedAt":"2026-01-10T09:00:00Z"}})"
                        "\n",
                        id, thread, messageId("c@out")));
}

// Most cases share one thread, so a refusal that left a row behind would show in the final count.
// That count is 1 because the two accepted requests name the same thread and due instant.
TEST_F(FollowUpRoutes, RefusalsAnswerTheirExactSentences) {
  std::string onlyIncoming = add(incoming({.id = "i@1", .minute = 1, .from = "bob@example.com"})).threadId;
  add(incoming({.id = "d@1", .minute = 1, .from = "bob@example.com"}));
  // The user wrote d@2, but it lies in Drafts, so this conversation still has no sent message to
  // serve as a baseline.
  std::string onlyDraft =
      add(incoming({.id = "d@2", .refs = {"d@1"}, .minute = 3, .from = kMe, .to = {"bob@example.com"}}, kAcc,
                   box(kAcc, "Drafts")))
          .threadId;
  // The sent message is at minute 2 and bob's answer at minute 4, so a reminder asked for now
  // would already be answered.
  std::string answered = conversation("r");
  add(incoming({.id = "r@back", .refs = {"r@in"}, .minute = 4, .from = "bob@example.com"}));
  std::string thread = conversation("ok");
  // Takes the body by value, so each case changes its own copy of the reminder.
  auto with = [&](Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // Baseline dates are compared as instants: 12:02:00+02:00 is the same moment as the stored
  // 10:02:00Z and passes, while 10:02:01Z is one second off and is refused. A due time must lie
  // strictly after the clock's 09:00:00Z, so both 08:59:59Z and 09:00:00Z fail. The title of 501
  // bytes is one over the limit.
  const std::vector<Case> cases{
      {"nothing sent yet", reminder(onlyIncoming), 400,
       "invalid request: send an email in this conversation before setting a reply reminder"},
      {"only a draft", reminder(onlyDraft), 400,
       "invalid request: send an email in this conversation before setting a reply reminder"},
      {"already answered", reminder(answered), 400,
       "invalid request: a new reply is already present in this conversation"},
      {"another baseline message", with(reminder(thread), "baselineMessageId", messageId("ok@in")), 400,
       "invalid request: the conversation changed; review its latest sent email"},
      {"another baseline instant", with(reminder(thread), "baselineDate", "2024-03-01T10:02:01Z"), 400,
       "invalid request"},
      {"baseline date that is no time", with(reminder(thread), "baselineDate", "yesterday"), 400, "invalid request"},
      {"due in the past", reminder(thread, "2026-01-10T08:59:59Z"), 400,
       "invalid request: choose a future date and time for this reminder"},
      {"due exactly now", reminder(thread, "2026-01-10T09:00:00Z"), 400,
       "invalid request: choose a future date and time for this reminder"},
      {"due that is no time", reminder(thread, "tomorrow"), 400,
       "invalid request: choose a future date and time for this reminder"},
      {"created dismissed", with(reminder(thread), "state", "dismissed"), 400, "invalid request"},
      {"blank title", reminder(thread, kDue, "   "), 400, "invalid request"},
      {"title of Unicode spaces only", reminder(thread, kDue, "\u3000\u00A0"), 400, "invalid request"},
      {"title over 500 bytes", reminder(thread, kDue, std::string(501, 't')), 400, "invalid request"},
      {"unknown thread", reminder(std::string(kAcc) + "/nothing"), 404, "not found"},
      {"unknown member", with(reminder(thread), "colour", "red"), 400, ""},
      {"same baseline named in another offset", with(reminder(thread), "baselineDate", "2024-03-01T12:02:00+02:00"),
       200, ""},
      {"created waiting", with(reminder(thread), "state", "waiting"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty sentence in the table means that the status alone is checked, as for the unknown
    // member and the accepted requests.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(a), c.error);
    }
  }
  // The two accepted requests asked for one and the same reminder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 1);
}

// Two requests are the same reminder when thread and due instant agree: 10:00+01:00 is 09:00Z, so
// the second request gets the first reminder back whole, including "First title". A due time one
// day later makes a second row.
TEST_F(FollowUpRoutes, AskingAgainForTheSameReminderGivesTheFirstOne) {
  std::string thread = conversation("twice");
  auto first = created(reminder(thread, kDue, "First title"));
  auto again = created(reminder(thread, "2026-01-11T10:00:00+01:00", "Second title"));
  EXPECT_EQ(again, first);
  auto later = created(reminder(thread, "2026-01-12T09:00:00Z"));
  EXPECT_NE(later["id"], first["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 2);
}

// Detection takes the earliest message that is later than the baseline, comes from someone other
// than the user, is no draft and has the user in To or Cc. Each case breaks or stretches one of
// these conditions in a conversation of its own.
TEST_F(FollowUpRoutes, ReadsMarkTheEarliestAnswerFromSomeoneElseThatNamesTheUser) {
  struct Arrival {
    std::string tag;
    int minute;
    std::string from;
    std::vector<std::string> to, cc;
    std::string folder = "INBOX";
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::string reply;  // tag of the answer, or empty
  };
  // In the case of two answers the one from minute 9 is imported before the one from minute 6, yet
  // the latter must win: the message date decides, not the order of arrival. An answer at minute 2
  // has the baseline's own date and so does not count.
  const std::vector<Case> cases{
      {"answer addressed to the user", {{"a", 5, "bob@example.com", {kMe}, {}}}, "a"},
      {"answer with the user in Cc", {{"a", 5, "bob@example.com", {"carol@example.com"}, {kMe}}}, "a"},
      {"address in other letter case", {{"a", 5, "bob@example.com", {"Me@Example.COM"}, {}}}, "a"},
      {"earliest of two answers",
       {{"late", 9, "bob@example.com", {kMe}, {}}, {"early", 6, "carol@example.com", {kMe}, {}}},
       "early"},
      {"the user's own further message", {{"a", 5, kMe, {"bob@example.com"}, {}, "Sent"}}, ""},
      {"sent only to a third party", {{"a", 5, "bob@example.com", {"carol@example.com"}, {}}}, ""},
      {"a draft", {{"a", 5, "bob@example.com", {kMe}, {}, "Drafts"}}, ""},
      {"dated exactly at the baseline", {{"a", 2, "bob@example.com", {kMe}, {}}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number goes in front of each message tag, such as "case3early", so cases that
    // reuse the tag "a" do not collide on message ids in the shared store.
    std::string tag = fmt::format("case{}", n++);
    std::string thread = conversation(tag);
    std::string id = created(reminder(thread))["id"];
    // The messages arrive through the import, as a sync pass would bring them.
    for (const auto& m : c.arrivals)
      add(incoming(
          {.id = tag + m.tag, .refs = {tag + "@in"}, .minute = m.minute, .from = m.from, .to = m.to, .cc = m.cc}, kAcc,
          box(kAcc, m.folder)));
    auto r = find(id);
    if (c.reply.empty()) {
      EXPECT_EQ(r["state"], "waiting");
      EXPECT_FALSE(r.contains("repliedMessageId"));
    } else {
      EXPECT_EQ(r["state"], "replied");
      EXPECT_EQ(r["repliedMessageId"], messageId(tag + c.reply));
      // The expected time is the clock's, in 2026, and not the date of the answer, which lies in
      // 2024.
      EXPECT_EQ(r["updatedAt"], "2026-01-10T09:00:00Z");
    }
  }
}

// Takes one reminder through its whole life: renamed while waiting, answered, dismissed, deleted.
// The order matters, as each step starts from the state the one before it left.
TEST_F(FollowUpRoutes, OnlyAWaitingReminderIsSnoozedAndDismissalIsFinal) {
  std::string thread = conversation("s");
  std::string id = created(reminder(thread))["id"];
  auto put = [&](const Json& body) { return call("PUT", "/followups/" + id, body.dump()); };

  // Moves the clock off the creation time, so that a changed updatedAt can be told from one that
  // was left alone.
  setNow("2026-01-10T09:30:00Z");
  // Sends the title alone. Members absent from a change keep their value, which the check on dueAt
  // below confirms.
  auto renamed = put({{"title", "  Nudge Bob  "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["title"], "Nudge Bob");
  EXPECT_EQ(Json::parse(renamed.body)["dueAt"], kDue);
  EXPECT_EQ(Json::parse(renamed.body)["updatedAt"], "2026-01-10T09:30:00Z");

  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // None of these may alter the reminder, which has to be still waiting when the answer arrives
  // below. The refused snooze names 09:00, half an hour before the clock's 09:30.
  const std::vector<Case> whileWaiting{
      {"back to waiting", {{"state", "waiting"}}, 400, "invalid request"},
      {"replied by hand", {{"state", "replied"}}, 400, "invalid request"},
      {"another thread", {{"threadId", conversation("other")}}, 400, "invalid request"},
      {"another baseline", {{"baselineMessageId", messageId("s@in")}}, 400, "invalid request"},
      {"snooze into the past",
       {{"dueAt", "2026-01-10T09:00:00Z"}},
       400,
       "invalid request: choose a future date and time for this reminder"},
  };
  for (const auto& c : whileWaiting) {
    SCOPED_TRACE(c.name);
    auto a = put(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(errorOf(a), c.error);
  }

  add(incoming({.id = "s@back", .refs = {"s@in"}, .minute = 7, .from = "bob@example.com"}));
  // No list is read between the import of the answer and this request, so the refusal shows that a
  // change, too, goes by the answer that has just arrived.
  auto snoozeReplied = put({{"dueAt", "2026-01-12T09:00:00Z"}});
  EXPECT_EQ(snoozeReplied.status, 400);
  EXPECT_EQ(errorOf(snoozeReplied), "invalid request: only a waiting reminder can be snoozed");
  auto dismissed = put({{"state", "dismissed"}});
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(Json::parse(dismissed.body)["state"], "dismissed");
  // Dismissal changes the state but keeps the record of which message answered.
  EXPECT_EQ(Json::parse(dismissed.body)["repliedMessageId"], messageId("s@back"));
  auto snoozeDismissed = put({{"dueAt", "2026-01-12T09:00:00Z"}});
  EXPECT_EQ(errorOf(snoozeDismissed), "invalid request: only a waiting reminder can be snoozed");
  // The read runs detection over a thread that does hold an answer, and it must not turn a
  // dismissed reminder back into a replied one.
  EXPECT_EQ(find(id)["state"], "dismissed");

  EXPECT_EQ(call("PUT", "/followups/followup-NONE", Json{{"title", "x"}}.dump()).status, 404);
  EXPECT_EQ(call("DELETE", "/followups/" + id).status, 204);
  auto again = call("DELETE", "/followups/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "not found");
  EXPECT_EQ(call("GET", "/followups").body, "[]\n");
}

// Both reminders fall due at 10:00, but one is dismissed beforehand, so a claim at that time must
// return just the other.
TEST_F(FollowUpRoutes, ADueReminderIsClaimedOncePerDueTime) {
  std::string id = created(reminder(conversation("due"), "2026-01-10T10:00:00Z"))["id"];
  std::string dismissedId = created(reminder(conversation("gone"), "2026-01-10T10:00:00Z"))["id"];
  ASSERT_EQ(call("PUT", "/followups/" + dismissedId, Json{{"state", "dismissed"}}.dump()).status, 200);

  EXPECT_EQ(call("POST", "/followups/due").body, "{\"due\":[]}\n");
  // The clock stands exactly on the due time, which already counts as due.
  setNow("2026-01-10T10:00:00Z");
  auto due = claim()["due"];
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["id"], id);
  EXPECT_EQ(due[0]["notifiedAt"], "2026-01-10T10:00:00Z");
  EXPECT_EQ(due[0]["updatedAt"], "2026-01-10T10:00:00Z");
  EXPECT_EQ(claim()["due"].size(), 0u);
  EXPECT_EQ(find(id)["notifiedAt"], "2026-01-10T10:00:00Z");

  // A snooze clears the claim, so the new due time is announced again.
  auto snoozed = call("PUT", "/followups/" + id, Json{{"dueAt", "2026-01-10T11:00:00Z"}}.dump());
  ASSERT_EQ(snoozed.status, 200) << snoozed.body;
  EXPECT_EQ(Json::parse(snoozed.body)["notifiedAt"], "");
  // The snoozed due time is 11:00, so at 12:00 the reminder is overdue and can be claimed a second
  // time.
  setNow("2026-01-10T12:00:00Z");
  auto again = claim()["due"];
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], id);
  EXPECT_EQ(claim()["due"].size(), 0u);
}

// Four threads each claim three times over six due reminders. Which thread gets which reminder is
// left open; what counts is that the claims taken together hold each id once.
TEST_F(FollowUpRoutes, ConcurrentClaimsHandEachReminderOutOnce) {
  std::set<std::string> made;
  for (int i = 0; i < 6; ++i)
    made.insert(created(reminder(conversation(fmt::format("many{}", i)), "2026-01-10T10:00:00Z"))["id"]);
  setNow("2026-01-10T10:30:00Z");
  // Sized before the threads start and not resized afterwards. Each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < got.size(); ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        Json answer = claim();
        for (const auto& f : answer["due"]) got[c].push_back(f["id"]);
      }
    });
  // The lists may be read only after the join, when no thread can still be appending.
  for (auto& t : callers) t.join();
  std::vector<std::string> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // The two checks complement each other: an equal size rules out a reminder handed out twice, and
  // equal sets rule out a lost or foreign one.
  EXPECT_EQ(all.size(), made.size());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), made);
}

// Starts from two unrelated conversations and puts a reminder and a task on the one that holds the
// user's sent message. Once the threads are joined, both must point to the thread that remains.
TEST_F(FollowUpRoutes, AThreadMergeKeepsItsRemindersAndTaskLinks) {
  auto survivor = add(incoming({.id = "x@1", .minute = 1, .from = "bob@example.com"})).threadId;
  auto merged =
      add(incoming({.id = "y@1", .minute = 2, .from = kMe, .to = {"bob@example.com"}}, kAcc, box(kAcc, "Sent")))
          .threadId;
  ASSERT_NE(survivor, merged);
  std::string id = created(reminder(merged))["id"];
  auto task =
      call("POST", "/tasks", Json{{"title", "Follow the offer"}, {"status", "todo"}, {"threadId", merged}}.dump());
  ASSERT_EQ(task.status, 200) << task.body;

  // A message that belongs to both conversations joins them; it names only a third party.
  add(incoming(
      {.id = "z@1", .refs = {"x@1", "y@1"}, .minute = 3, .from = "carol@example.com", .to = {"dave@example.com"}}));
  // The id of the joined thread is read from a message row, so the test does not depend on which
  // of the two ids survives.
  std::string joined =
      one<std::string>(fmt::format("SELECT thread_id FROM messages WHERE id = '{}'", messageId("y@1")));
  ASSERT_EQ(count("SELECT COUNT(*) FROM threads"), 1);

  auto r = find(id);
  EXPECT_EQ(r["threadId"], joined);
  // z@1 is later than the baseline at minute 2 and comes from someone else, but it is addressed to
  // dave alone, so it is no answer to the user.
  EXPECT_EQ(r["state"], "waiting");
  auto tasks = Json::parse(call("GET", "/tasks").body);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["threadId"], joined);

  // The reminder still watches the joined conversation.
  add(incoming({.id = "x@2", .refs = {"x@1"}, .minute = 8, .from = "bob@example.com"}));
  // x@2 refers only to x@1, from the conversation that had no reminder, so it can be found only if
  // detection covers the joined thread.
  EXPECT_EQ(find(id)["repliedMessageId"], messageId("x@2"));
}

// Without a usable address of the user, nobody can tell sent mail from answers. Listing, claiming
// and creating must then fail with a clear sentence instead of giving an empty or wrong result.
TEST_F(FollowUpRoutes, AnAccountWithoutAValidAddressStopsEveryRead) {
  std::string thread = conversation("broken");
  created(reminder(thread));
  exec("UPDATE accounts SET email = 'not an address' WHERE id = 'acc-imap'");
  for (auto [method, target] : {std::pair{"GET", "/followups"}, std::pair{"POST", "/followups/due"}}) {
    auto a = call(method, target);
    EXPECT_EQ(a.status, 400) << method << " " << target;
    EXPECT_EQ(errorOf(a), "invalid request: this account has no valid email address");
  }
  // The due time differs from that of the existing reminder, so the request cannot be met by
  // giving that one back. The count then shows that no second row was written.
  EXPECT_EQ(errorOf(post(reminder(thread, "2026-01-12T09:00:00Z"))),
            "invalid request: this account has no valid email address");
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 1);
  // Nothing was lost: with the address mended the reminder reads again.
  exec(fmt::format("UPDATE accounts SET email = '{}' WHERE id = 'acc-imap'", kMe));
  EXPECT_EQ(list().size(), 1u);
}
