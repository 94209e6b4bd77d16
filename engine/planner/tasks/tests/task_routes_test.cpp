// The task list over HTTP against an encrypted store: limits and answers, list order, local
// versus imported tasks, thread links, and the update stamp under concurrent writers.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <vector>

#include "planner/tests/planner_front.hpp"

using namespace velmora;
using velmora::mailtest::incoming;
using velmora::mailtest::kAcc;
using velmora::testing::PlannerFront;
using Json = nlohmann::json;

namespace {

// Adds task helpers to the planner fixture. Local tasks go through the HTTP routes, while imported
// ones are written straight into the table, because tasks created over HTTP get the source
// "local".
class TaskRoutes : public PlannerFront {
 protected:
  Json create(Json body) {
    auto a = call("POST", "/tasks", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw, so the status check above still reports the body.
    return Json::parse(a.body, nullptr, false);
  }
  Json list() {
    auto a = call("GET", "/tasks");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  void importLinearRow(const std::string& id) {
    // Status and due date are left to the column defaults. The list order test relies on this row
    // sorting as an open task without a date.
    exec(
        fmt::format("INSERT INTO tasks (id, title, source, remote_url, remote_state, updated_at) VALUES ('{}', "
                    "'ENG-1 \xC2\xB7 Imported', 'linear', 'https://linear.app/x/issue/ENG-1', 'Todo', "
                    "'2026-01-01T00:00:00.000Z')",
                    id));
  }
};

Json todo(const std::string& title) { return {{"title", title}, {"status", "todo"}}; }

}  // namespace

TEST_F(TaskRoutes, RequestsAnswerWithTheirStatusAndExactText) {
  auto thread = add(incoming({.id = "t@1"})).threadId;
  importLinearRow("linear-abc");
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string error;  // the exact "error" text, or empty for a success
  };
  // This is 504 bytes with its blanks and 500 without them. The expected refusal shows that the
  // length is measured before the title is trimmed.
  const std::string blanks500 = "  " + std::string(500, 'x') + "  ";
  // The fields the user types are told by name.
  const std::string kNoTitle = "Add a title for this task.";
  const std::string kLongTitle = "Shorten the title to 500 bytes (fewer characters for non-Latin text).";
  const std::string kLongNotes = "Shorten the notes to 20,000 bytes (fewer characters for non-Latin text).";
  const std::string kNoSuchDay = "Choose a due date that exists, or none.";
  // `n` Arabic letters, two UTF-8 bytes each.
  auto arabic = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "\u0628";
    return text;
  };
  // Limits are tested from both sides: 10,000 Arabic letters are exactly 20,000 bytes and pass,
  // 10,001 are 20,002 and fail. The cases share one store, and the four that expect 200 each leave
  // a local row, so adding another success means raising the count checked after the loop.
  const std::vector<Case> cases{
      {"title only blanks", "POST", "/tasks", Json{{"title", "   "}, {"status", "todo"}}.dump(), 400, kNoTitle},
      {"title only Unicode spaces", "POST", "/tasks", Json{{"title", "\u3000\u00A0\u2003"}, {"status", "todo"}}.dump(),
       400, kNoTitle},
      {"title 500 bytes plus blanks", "POST", "/tasks", Json{{"title", blanks500}, {"status", "todo"}}.dump(), 400,
       kLongTitle},
      {"notes over 20000 bytes", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"notes", std::string(20001, 'n')}}.dump(), 400, kLongNotes},
      // 12,000 Arabic letters fit a 20,000-character field and are 24,000 bytes.
      {"notes of 12000 Arabic letters", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"notes", arabic(12000)}}.dump(), 400, kLongNotes},
      {"notes of 10001 Arabic letters", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"notes", arabic(10001)}}.dump(), 400, kLongNotes},
      {"status neither todo nor done", "POST", "/tasks", Json{{"title", "a"}, {"status", "doing"}}.dump(), 400,
       "invalid request"},
      {"status missing", "POST", "/tasks", Json{{"title", "a"}}.dump(), 400, "invalid request"},
      {"thirtieth of February", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"dueDate", "2026-02-30"}}.dump(), 400, kNoSuchDay},
      {"due date with a time", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"dueDate", "2026-02-03T10:00:00Z"}}.dump(), 400, kNoSuchDay},
      {"thread id over 2048 bytes", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"threadId", std::string(2049, 't')}}.dump(), 400, "invalid request"},
      {"unknown thread", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"threadId", "acc-imap/none"}}.dump(), 404, "not found"},
      {"change of an unknown task", "PUT", "/tasks/task-NOPE", todo("a").dump(), 404, "not found"},
      {"change of an imported task", "PUT", "/tasks/linear-abc", todo("a").dump(), 404, "not found"},
      {"delete of an imported task", "DELETE", "/tasks/linear-abc", "", 404, "not found"},
      {"delete of an unknown task", "DELETE", "/tasks/task-NOPE", "", 404, "not found"},
      {"title of exactly 500 bytes", "POST", "/tasks", todo(std::string(500, 'x')).dump(), 200, ""},
      {"notes of exactly 20000 bytes", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "done"}, {"notes", std::string(20000, 'n')}}.dump(), 200, ""},
      {"notes of exactly 10000 Arabic letters", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "done"}, {"notes", arabic(10000)}}.dump(), 200, ""},
      {"linked to a stored thread", "POST", "/tasks",
       Json{{"title", "a"}, {"status", "todo"}, {"threadId", thread}, {"dueDate", "2024-02-29"}}.dump(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Refusals are JSON too, so a client can parse the body whatever the status.
    EXPECT_EQ(a.headers["content-type"], "application/json");
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(a.body).value("error", ""), c.error);
    }
  }
  // Refused requests wrote nothing; the imported row is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source = 'local'"), 4);
  // The PUT case sent the title "a" to this row and got the same 404 as for an unknown task. The
  // old title shows that nothing was written before that answer.
  EXPECT_EQ(one<std::string>("SELECT title FROM tasks WHERE id = 'linear-abc'"), "ENG-1 \xC2\xB7 Imported");
}

TEST_F(TaskRoutes, CreatedAndChangedTasksAnswerEveryMemberAsWritten) {
  auto thread = add(incoming({.id = "t@1"})).threadId;
  // The title is wrapped in plain, no-break and ideographic spaces. All of them must be gone from
  // the answer, while the spaces between the words stay.
  auto a = call("POST", "/tasks",
                Json{{"title", " \u00A0Send the deck\u3000 "}, {"notes", "n"}, {"status", "todo"}, {"threadId", thread}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  auto created = Json::parse(a.body);
  std::string id = created["id"];
  EXPECT_TRUE(id.starts_with("task-")) << id;
  // The length is the 5 bytes of "task-" plus 26 random-looking characters, each from A to Z or 2
  // to 7.
  EXPECT_EQ(id.size(), 5u + 26u);
  // The search starts at position 5 because the lower-case prefix and its hyphen are not in the
  // alphabet.
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5), std::string::npos) << id;
  // The answer is compared as text because parsed JSON objects compare equal whatever their member
  // order. Doubled braces are fmt's escape for a single one, and the stamp is taken from the
  // answer since it cannot be known beforehand.
  std::string expected =
      fmt::format(R"({{"id":"{}","title":"Send the deck","notes":"n","status":"todo","dueDate":"","threadId":"{}",)"
                  R"("source":"local","remoteUrl":"","remoteState":"","updatedAt":"{}"}})",
                  id, thread, created["updatedAt"].get<std::string>());
  EXPECT_EQ(a.body, expected + "\n");
  EXPECT_TRUE(parseRFC3339(created["updatedAt"].get<std::string>()));

  // A change without a thread unlinks it; the answer is the row as stored.
  auto changed =
      call("PUT", "/tasks/" + id, Json{{"title", "Sent"}, {"status", "done"}, {"dueDate", "2026-05-01"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  // A change must answer with what a later list returns, so a client can replace its row without
  // reading the list again.
  EXPECT_EQ(listed[0], Json::parse(changed.body));
  EXPECT_EQ(listed[0]["threadId"], "");
  // No link is NULL in the table but an empty string in the answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE thread_id IS NULL"), 1);

  EXPECT_EQ(call("DELETE", "/tasks/" + id).status, 204);
  EXPECT_EQ(call("GET", "/tasks").body, "[]\n");
}

TEST_F(TaskRoutes, ListPutsOpenTasksFirstThenByDueDateWithUndatedLastThenNewest) {
  EXPECT_EQ(call("GET", "/tasks").body, "[]\n");
  // The rows go in out of the expected order, so insertion order alone cannot pass the test.
  exec(
      "INSERT INTO tasks (id, title, status, due_date, updated_at) VALUES "
      "('task-A', 'done dated', 'done', '2026-01-01', '2026-01-05T00:00:00.000Z'),"
      "('task-B', 'todo undated old', 'todo', '', '2026-01-01T00:00:00.000Z'),"
      "('task-C', 'todo undated new', 'todo', '', '2026-01-03T00:00:00.000Z'),"
      "('task-D', 'todo late', 'todo', '2026-03-01', '2026-01-01T00:00:00.000Z'),"
      "('task-E', 'todo early', 'todo', '2026-02-01', '2026-01-01T00:00:00.000Z'),"
      "('task-F', 'done undated', 'done', '', '2026-01-09T00:00:00.000Z')");
  importLinearRow("linear-z");
  std::vector<std::string> ids;
  for (const auto& t : list()) ids.push_back(t["id"]);
  // E and D are open and dated, earliest first. C, linear-z and B are open without a date, newest
  // first; the last two share a stamp, and linear-z, inserted last, still comes first, in line
  // with ascending ids. A and F are done, and A leads because it has a date, although F is newer.
  EXPECT_EQ(ids, (std::vector<std::string>{"task-E", "task-D", "task-C", "linear-z", "task-B", "task-A", "task-F"}));
}

TEST_F(TaskRoutes, TaskOfADeletedThreadListsWithoutALink) {
  auto thread = add(incoming({.id = "gone@1"})).threadId;
  auto task = create({{"title", "Reply"}, {"status", "todo"}, {"threadId", thread}});
  // The thread is removed directly in the table. The task must survive that and must not list an
  // id that leads nowhere.
  exec(fmt::format("DELETE FROM threads WHERE id = '{}'", thread));
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], task["id"]);
  EXPECT_EQ(listed[0]["threadId"], "");
}

TEST_F(TaskRoutes, StampGrowsPastAStoredStampFromTheFuture) {
  std::string id = create(todo("Clock moved back"))["id"];
  // With the stored stamp far ahead of the clock, the next one cannot be the current time. It has
  // to be the stored stamp plus one millisecond.
  exec(fmt::format("UPDATE tasks SET updated_at = '2200-01-01T00:00:00.998Z' WHERE id = '{}'", id));
  auto first = Json::parse(call("PUT", "/tasks/" + id, todo("again").dump()).body);
  EXPECT_EQ(first["updatedAt"], "2200-01-01T00:00:00.999Z");
  auto second = Json::parse(call("PUT", "/tasks/" + id, todo("and again").dump()).body);
  // One millisecond after .999 has to carry into the seconds and keep three decimals.
  EXPECT_EQ(second["updatedAt"], "2200-01-01T00:00:01.000Z");
}

TEST_F(TaskRoutes, ConcurrentChangesGiveEveryWriteItsOwnStrictlyLargerStamp) {
  std::string id = create(todo("Shared"))["id"];
  constexpr int kWriters = 4, kWrites = 25;
  // Each writer appends only to its own inner vector, and the outer one has its full size before
  // the threads start, so no lock is needed.
  std::vector<std::vector<std::string>> stamps(kWriters);
  std::vector<std::thread> writers;
  // The writer number is captured by value because the loop goes on changing it. The rest is
  // captured by reference and stays alive until the threads are joined.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto a = call("PUT", "/tasks/" + id, todo(fmt::format("w{} #{}", w, i)).dump());
        // A failed write only leaves its stamp out here. The size check after the join then
        // reports it.
        if (a.status == 200) stamps[w].push_back(Json::parse(a.body)["updatedAt"]);
      }
    });
  // The stamps may be read only after every writer has finished.
  for (auto& t : writers) t.join();
  std::set<std::string> all;
  for (const auto& mine : stamps) {
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kWrites));
    // Each writer sees its own writes in order, so its stamps grow.
    for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
    // The set drops duplicates, so 4 writers with 25 writes each must leave 100 entries.
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kWrites)) << "two writes shared a stamp";
  // Stamps of one fixed width sort as text in time order, so the set's last entry is the largest.
  // The stored row must hold it, which shows that no smaller stamp was written over it.
  EXPECT_EQ(list()[0]["updatedAt"], *all.rbegin());
}
