// What each mode reads into the context over a real store, and the body budget while reading.
#include <gtest/gtest.h>

#include "assistant/context_builder.hpp"
#include "assistant/history.hpp"
#include "assistant/store_proposals.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::assistant {
namespace {

using mailtest::incoming;
using mailtest::MessageShape;

// Builds contexts from a real mail store and checks what each mode reads, how far the body budget
// reaches and which requests are refused. The add helper stores an incoming message and returns
// its thread id, which request then puts into a GenerateRequest for build. The last test leaves
// buildContext aside: it saves proposals and a task, then has prepareHistory resolve them through
// StoreProposals.
class BuildContext : public mailtest::MailStoreTest {
 protected:
  std::string add(MessageShape s) { return mailtest::MailStoreTest::add(incoming(s)).threadId; }
  Result<BuiltContext> build(GenerateRequest r) {
    return buildContext(ContextInputs{store.get(), nullptr, nullptr, false, Instant{}}, r, {});
  }
  static GenerateRequest request(std::string mode, std::string threadId = "") {
    GenerateRequest r;
    r.mode = std::move(mode);
    r.threadId = std::move(threadId);
    return r;
  }
};

TEST_F(BuildContext, TheBodyBudgetIsSpentOldestMessageFirst) {
  std::string t = add({.id = "<m0@x>", .minute = 0, .body = std::string(2400, 'a')});
  // The reference to m0 puts these in the same thread, and the rising minute makes them later than
  // it.
  for (int i = 1; i < 6; ++i)
    add({.id = "<m" + std::to_string(i) + "@x>", .refs = {"<m0@x>"}, .minute = i,
         .body = std::string(2400, static_cast<char>('a' + i))});
  auto built = build(request("reply", t));
  ASSERT_TRUE(built) << built.error().text();
  const auto& messages = built->context.threads.at(0).messages;
  ASSERT_EQ(messages.size(), 5u);
  // Four full bodies use 9600 of 10976 bytes, so the fifth is cut to 1376. The sixth finds nothing
  // left and is omitted, not added with an empty body.
  EXPECT_EQ(messages[4].body, std::string(10976 - 4 * 2400, 'e'));

  // A brief with tasks reads 3000 bytes: 2000, then 1000 of the next, then nothing more.
  std::string b = add({.id = "<b0@x>", .subject = "Budget", .minute = 10, .body = std::string(2000, 'x')});
  add({.id = "<b1@x>", .refs = {"<b0@x>"}, .subject = "Budget", .minute = 11, .body = std::string(1200, 'y')});
  add({.id = "<b2@x>", .refs = {"<b0@x>"}, .subject = "Budget", .minute = 12, .body = std::string(100, 'z')});
  auto brief = request("brief", b);
  brief.includeTasks = true;
  auto small = build(brief);
  ASSERT_TRUE(small) << small.error().text();
  const auto& read = small->context.threads.at(0).messages;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].body, std::string(1000, 'y'));
}

TEST_F(BuildContext, ModesReadWhatTheyNeedAndRefuseWhatTheyLack) {
  EXPECT_EQ(build(request("reply")).error().text(), "Choose an email first.");
  auto chat = request("chat");
  chat.instructions = "hello";
  // Chat is the mode here that succeeds with neither a thread nor another source.
  auto empty = build(chat);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->context.threads.empty());
  EXPECT_EQ(build(request("brief")).error().text(), "Choose at least one source for your brief, or select an email.");

  std::string t = add({.id = "<t@x>", .subject = "Trip"});
  for (int i = 0; i < 9; ++i) {
    // Nine open tasks, of which the first two belong to the thread: enough to pass the brief's cap
    // of eight and to tell the thread's tasks from the rest.
    taskInput in{"Task " + std::to_string(i), "", "todo", "", i < 2 ? t : ""};
    ASSERT_TRUE(store->saveTask("", in));
  }
  // Belongs to the thread but is done; if it counted, tasks mode below would return three.
  ASSERT_TRUE(store->saveTask("", taskInput{"Done", "", "done", "", t}));
  auto brief = request("brief");
  brief.includeTasks = true;
  auto withTasks = build(brief);
  ASSERT_TRUE(withTasks) << withTasks.error().text();
  EXPECT_EQ(withTasks->context.tasks.size(), 8u);
  auto tasksMode = build(request("tasks", t));
  ASSERT_TRUE(tasksMode);
  EXPECT_EQ(tasksMode->context.tasks.size(), 2u) << "only the selected thread's open tasks";
  // The task was saved with a thread and no account, so the account has to come from that thread.
  EXPECT_EQ(tasksMode->context.tasks[0].sourceAccountId, mailtest::kAcc);
  std::size_t taskSources = 0;
  // Adds 1 for each source of kind task; every task in the context needs a source entry to be
  // cited by.
  for (const auto& s : tasksMode->sources) taskSources += s.kind == "task";
  EXPECT_EQ(taskSources, 2u);

  std::string blank = add({.id = "<blank@x>", .subject = "Empty", .body = "> only quoted"});
  auto blankReply = build(request("reply", blank));
  ASSERT_FALSE(blankReply) << "a thread with no readable text gives no source";
}

}  // namespace
}  // namespace velmora::assistant

namespace velmora::assistant {
namespace {

TEST_F(BuildContext, HistoryReadsProposalsAndTasksFromTheStoreQueue) {
  std::string t = add({.id = "<p@x>", .subject = "Plan"});
  // Uses EXPECT because ASSERT returns without a value, which a lambda returning a string cannot
  // do. A failed save yields an empty id.
  auto proposal = [&](const std::string& title, const std::string& notes) {
    proposalInput in;
    in.kind = "task";
    in.title = title;
    in.source = "ai";
    in.accountId = mailtest::kAcc;
    in.threadId = t;
    in.payload.text = nlohmann::json{{"title", title}, {"status", "todo"}, {"threadId", t}, {"notes", notes}}.dump();
    auto saved = store->addProposal(in);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : "";
  };
  std::string pending = proposal("Send the agenda", "before Friday");
  std::string approved = proposal("Book the room", "");
  // The title differs from the approved proposal's "Book the room", so the checks below can tell
  // the live task from the original payload.
  auto task = store->saveTask("", taskInput{"Book the big room", "floor 3", "todo", "2025-03-04", t});
  ASSERT_TRUE(task);
  // The encoded task is stored as the proposal's result, which ties the proposal to the task id
  // looked up later.
  ASSERT_TRUE(store->finishProposal(approved, "approved", json::encode(*task)));

  StoreProposals reader(*store);
  // These ids are what the prepared proposals point back to: the thread id as sourceID, and
  // "task:" plus the task id as targetTaskID.
  std::vector<Source> sources = {{t, "email_thread", "Plan", t, mailtest::kAcc, "", "", "", ""},
                                 {"task:" + task->id, "task", "Book the big room", t, "", task->id, "", "", ""}};
  auto prepared = prepareHistory({{"user", "what is left?", {}, {pending, approved}},
                                  {"assistant", "names an unknown one", {}, {"proposal-NOPE"}}},
                                 sources, &reader);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The turn naming an unknown proposal is dropped without failing the call; the user's turn stays
  // with its two proposals.
  ASSERT_EQ(prepared->turns.size(), 1u);
  ASSERT_EQ(prepared->proposals.size(), 2u);
  EXPECT_EQ(prepared->proposals[0].notes, "before Friday");
  EXPECT_EQ(prepared->proposals[0].sourceID, t);
  EXPECT_EQ(prepared->proposals[1].title, "Book the big room");
  EXPECT_EQ(prepared->proposals[1].targetTaskID, "task:" + task->id);
  EXPECT_EQ(prepared->proposals[1].dueDate, "2025-03-04");

  // The sources still list the task, so the turn is dropped because the store no longer has it.
  ASSERT_TRUE(store->DeleteTask(task->id));
  auto stale = prepareHistory({{"user", "and now?", {}, {approved}}}, sources, &reader);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->turns.empty()) << "an approved task deleted since drops its turn";
}

}  // namespace
}  // namespace velmora::assistant
