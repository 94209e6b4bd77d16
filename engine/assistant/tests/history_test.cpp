// Chat history: structural limits refuse the request, anything unconfirmed drops only its turn,
// and the proposals named are read back and described as they are now.
#include <gtest/gtest.h>

#include <map>

#include "assistant/history.hpp"

namespace velmora::assistant {
namespace {

class Proposals : public ProposalReader {
 public:
  std::map<std::string, ProposalView> proposals;
  std::map<std::string, TaskView> tasks;
  Result<ProposalView> proposal(const std::string& id) override {
    auto it = proposals.find(id);
    if (it == proposals.end()) return fail(itemNotFound());
    return it->second;
  }
  Result<std::optional<TaskView>> localTask(const std::string& id) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::optional<TaskView>();
    return std::optional<TaskView>(it->second);
  }
};

HistoryTurn turn(std::string text, std::vector<std::string> sources = {}, std::vector<std::string> proposals = {},
                 std::string role = "user") {
  return {std::move(role), std::move(text), std::move(sources), std::move(proposals)};
}

std::vector<Source> contextSources() {
  return {{"acc/t1", "email_thread", "Trip", "acc/t1", "acc", "", "", "", ""},
          {"task:T1", "task", "Book hotel", "acc/t1", "", "T1", "", "", ""}};
}

TEST(History, StructuralLimitsAreCheckedOnTheWayIn) {
  struct Case {
    const char* name;
    std::vector<HistoryTurn> turns;
    bool valid;
  };
  std::vector<Case> cases = {
      {"eight turns", std::vector<HistoryTurn>(8, turn("a")), true},
      {"nine turns", std::vector<HistoryTurn>(9, turn("a")), false},
      {"system role", {turn("a", {}, {}, "system")}, false},
      {"4000 characters", {turn(std::string(2000, 'a')), turn(std::string(2000, 'b'))}, true},
      {"4001 characters", {turn(std::string(4001, 'a'))}, false},
      {"4000 CJK characters", {turn([] { std::string s; for (int i = 0; i < 4000; ++i) s += "語"; return s; }())}, true},
      {"thirteen source ids", {turn("a", std::vector<std::string>(13, "s"))}, false},
      {"nine proposal ids", {turn("a", {}, std::vector<std::string>(9, "p"))}, false},
      {"empty source id", {turn("a", {""})}, false},
      {"long proposal id", {turn("a", {}, {std::string(257, 'p')})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validAIHistoryInput(c.turns), c.valid) << c.name;
}

TEST(History, UnconfirmedTurnsAreDroppedAndProposalsListedOnce) {
  Proposals reader;
  reader.proposals["p-pending"] = {"p-pending", "task", "pending", "acc", "acc/t1", "Pack\x01 bags",
                                   R"({"dueDate":"2025-03-02","notes":"the blue one"})", ""};
  reader.proposals["p-dismissed"] = {"p-dismissed", "task", "dismissed", "acc", "acc/t1", "x", "{}", ""};
  reader.proposals["p-other-account"] = {"p-other-account", "task", "pending", "acc2", "acc/t1", "x", "{}", ""};
  reader.proposals["p-followup"] = {"p-followup", "followup", "approved", "acc", "acc/t1", "Chase",
                                    R"({"dueAt":"2025-03-05T09:00:00Z"})", ""};
  reader.proposals["p-approved"] = {"p-approved", "task", "approved", "acc", "acc/t1", "Old title", "{}",
                                    R"({"id":"T1"})"};
  reader.proposals["p-approved-gone"] = {"p-approved-gone", "task", "approved", "acc", "acc/t1", "x", "{}",
                                         R"({"id":"T9"})"};
  reader.tasks["T1"] = {"T1", "Book hotel now", "2025-03-03", "near the station"};

  auto prepared = prepareHistory(
      {
          turn("cites the thread", {"acc/t1"}),
          turn("cites an unknown source", {"acc/t9"}),
          turn("names a pending proposal", {}, {"p-pending"}),
          turn("names it again", {"acc/t1"}, {"p-pending"}),
          turn("names a dismissed one", {}, {"p-dismissed"}),
          turn("\x01\x02", {"acc/t1"}),
          turn("names a follow-up and the approved task", {}, {"p-followup", "p-approved"}),
          turn("names a task since deleted", {}, {"p-approved-gone", "p-other-account"}, "assistant"),
      },
      contextSources(), &reader);
  ASSERT_TRUE(prepared) << prepared.error().text();
  std::vector<std::string> kept;
  for (const auto& t : prepared->turns) kept.push_back(t.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"cites the thread", "names a pending proposal", "names it again",
                                            "names a follow-up and the approved task"}));
  ASSERT_EQ(prepared->proposals.size(), 3u);
  EXPECT_EQ(prepared->proposals[0].id, "p-pending");
  EXPECT_EQ(prepared->proposals[0].title, "Pack bags");
  EXPECT_EQ(prepared->proposals[0].notes, "the blue one");
  EXPECT_EQ(prepared->proposals[1].dueAt, "2025-03-05T09:00:00Z");
  EXPECT_EQ(prepared->proposals[2].title, "Book hotel now");
  EXPECT_EQ(prepared->proposals[2].targetTaskID, "task:T1");
  EXPECT_EQ(prepared->proposals[2].notes, "near the station");
}

TEST(History, ThirteenDistinctProposalsRefuseTheRequest) {
  Proposals reader;
  std::vector<std::string> first, second;
  for (int i = 0; i < 13; ++i) {
    std::string id = "p" + std::to_string(i);
    reader.proposals[id] = {id, "task", "pending", "acc", "acc/t1", "t", "{}", ""};
    (i < 7 ? first : second).push_back(id);
  }
  auto refused = prepareHistory({turn("a", {}, first), turn("b", {}, second)}, contextSources(), &reader);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kRequestInvalid));
  auto withoutReader = prepareHistory({turn("a", {}, {"p0"}), turn("b")}, contextSources(), nullptr);
  ASSERT_TRUE(withoutReader);
  ASSERT_EQ(withoutReader->turns.size(), 1u);
  EXPECT_EQ(withoutReader->turns[0].text, "b");
}

}  // namespace
}  // namespace velmora::assistant
