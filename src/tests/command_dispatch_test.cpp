// Command dispatch: exact names, arguments decoded before the window rule, refusal texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/command_dispatch.hpp"
#include "commands/engine_command.hpp"

namespace velmora::desktop {
namespace {

using notch::Json;

// Records which bodies ran; answers fixed values.
class RecordingNotch : public NotchCommands {
 public:
  // Each body adds one entry built from its decoded arguments, so a test can check both that the
  // body ran and what reached it.
  std::vector<std::string> ran;
  Outcome<Json> update(notch::Snapshot s, bool enabled) override {
    // One item with enabled true gives "update 1 on".
    ran.push_back("update " + std::to_string(s.items.size()) + (enabled ? " on" : " off"));
    return Json(nullptr);
  }
  Outcome<Json> reply(notch::ChatReply r) override {
    // Recorded before refusing, so a refusal by the body can be told from one by the dispatcher,
    // which leaves the list empty.
    ran.push_back("reply " + r.id);
    return refuse("There is no question waiting for that answer.");
  }
  // The one body that answers something other than null, which lets a test check the encoded
  // record as text.
  Outcome<Json> snapshot() override {
    ran.push_back("snapshot");
    notch::Snapshot s;
    s.status = "2 new";
    return encode(s);
  }
  Outcome<Json> expand(bool e) override {
    ran.push_back(e ? "expand" : "collapse");
    return Json(nullptr);
  }
  Outcome<Json> open(std::string id) override {
    ran.push_back("open " + id);
    return Json(nullptr);
  }
  Outcome<Json> assistant() override {
    ran.push_back("assistant");
    return Json(nullptr);
  }
  Outcome<Json> ask(notch::ChatRequest r) override {
    ran.push_back("ask " + r.prompt);
    return Json(nullptr);
  }
  Outcome<Json> context(notch::ContextChoices) override {
    ran.push_back("context");
    return Json(nullptr);
  }
};

// A dispatcher wired to the recording bodies, with an engine that is not ready until a test
// publishes to it. The dispatcher's lambda captures this, so a Fixture must not be copied or moved
// while its dispatcher is in use.
struct Fixture {
  std::shared_ptr<RecordingNotch> notch = std::make_shared<RecordingNotch>();
  Readiness ready;
  // Declared last because it is built from notch and its lambda uses ready. The 10 ms limit keeps
  // calls to an unpublished engine short, and the runner executes each task at once, so an answer
  // exists by the time handle() returns.
  CommandDispatcher dispatcher{[this](const std::string& label) { return engineCommand(label, ready, std::chrono::milliseconds(10)); },
                               notch, [](std::function<void()> task) { task(); }};

  // Nothing when the dispatcher did not take the call.
  std::optional<Outcome<std::string>> call(const std::string& command, const std::string& args,
                                           const std::string& label) {
    // The callback writes to this local by reference, which is sound only because the inline
    // runner answers before call() returns. An empty outer optional means not taken; a filled one
    // holds either a value or a refusal.
    std::optional<Outcome<std::string>> answer;
    bool taken = dispatcher.handle(Invocation{command, args, label, [&](Outcome<std::string> o) { answer = o; }});
    if (!taken) return std::nullopt;
    EXPECT_TRUE(answer) << command << " was taken but never answered";
    return answer;
  }
};

// Leaves out aiContext and the item's optional keys, so it also shows that those may be missing.
const std::string kSnapshot = R"({"items":[{"id":"a","kind":"mail","title":"t","detail":"d"}],"dueCount":0,"mailCount":1,"status":""})";
// Leaves out includeSelectedEmail and selectedThreadId, which a request may omit.
const std::string kRequest = R"({"id":"q1","prompt":"when?","searchMail":true,"includeTasks":false,"includeCalendar":false,"timeZone":"UTC"})";

TEST(CommandDispatch, NamesMatchExactly) {
  Fixture f;
  // Near misses in case, hyphen and trailing space, then an unknown and an empty name; none may be
  // taken.
  for (const char* name : {"Engine", "ENGINE", "notch_Update", "notch-update", "notch_update ", "unknown", ""})
    EXPECT_FALSE(f.call(name, "{}", "main")) << name;
  EXPECT_EQ(unknownCommandText("Engine"), "command Engine not found");
  // Only being taken is checked here. With "{}" several of these are refused, for example
  // notch_update for its missing keys, and a refusal still counts as an answer.
  for (const char* name : {"engine", "notch_update", "notch_reply", "notch_snapshot", "notch_expand", "notch_open",
                           "notch_assistant", "notch_ask", "notch_context"})
    EXPECT_TRUE(f.call(name, "{}", "main")) << name;
}

// One call and its expected result. When value is set the answer must equal it exactly; otherwise
// the error must contain refusalPart. The ran list is compared in both cases.
struct CallCase {
  const char* name;
  std::string command, args, label;
  std::optional<std::string> value;  // the JSON answered, or
  std::string refusalPart;           // a part of the refusal text
  std::vector<std::string> ran;      // bodies that ran
};

// The order shows in calls that are wrong twice: notch_update without enabled, sent from notch,
// must complain about `enabled` and not about the window. Likewise notch_open with the id 7 from
// main names `itemId`.
TEST(CommandDispatch, ArgumentsThenWindowRuleThenBody) {
  const std::string rule = "This window cannot perform that action.";
  const CallCase cases[] = {
      {"update from main", "notch_update", R"({"snapshot":)" + kSnapshot + R"(,"enabled":true})", "main", "null", "", {"update 1 on"}},
      {"update from notch", "notch_update", R"({"snapshot":)" + kSnapshot + R"(,"enabled":true})", "notch", std::nullopt, rule, {}},
      {"update without enabled", "notch_update", R"({"snapshot":)" + kSnapshot + "}", "main", std::nullopt, "`enabled`", {}},
      {"update without enabled from notch", "notch_update", R"({"snapshot":)" + kSnapshot + "}", "notch", std::nullopt, "`enabled`", {}},
      {"update with a bad snapshot", "notch_update", R"({"snapshot":{"items":[]},"enabled":true})", "main", std::nullopt, "`snapshot`", {}},
      {"ask from main", "notch_ask", R"({"request":)" + kRequest + "}", "main", std::nullopt, rule, {}},
      {"ask from notch", "notch_ask", R"({"request":)" + kRequest + "}", "notch", "null", "", {"ask when?"}},
      {"open with a numeric id", "notch_open", R"({"itemId":7})", "main", std::nullopt, "`itemId`", {}},
      {"open with a numeric id from notch", "notch_open", R"({"itemId":7})", "notch", std::nullopt, "`itemId`", {}},
      {"open from notch", "notch_open", R"({"itemId":"a"})", "notch", "null", "", {"open a"}},
      {"snapshot from notch", "notch_snapshot", "{}", "notch", R"({"items":[],"dueCount":0,"mailCount":0,"status":"2 new","aiContext":null})", "", {"snapshot"}},
      {"snapshot from main", "notch_snapshot", "{}", "main", std::nullopt, rule, {}},
      {"expand from notch", "notch_expand", R"({"expanded":true})", "notch", "null", "", {"expand"}},
      {"expand as text", "notch_expand", R"({"expanded":"yes"})", "notch", std::nullopt, "`expanded`", {}},
      {"assistant from notch", "notch_assistant", "", "notch", "null", "", {"assistant"}},
      {"context with an extra key", "notch_context", R"({"context":{"searchMail":true,"includeTasks":true,"includeCalendar":true,"x":1}})", "notch", std::nullopt, "`context`", {}},
      {"reply refused by its body", "notch_reply", R"({"reply":{"id":"r","text":"","error":""}})", "main", std::nullopt, "There is no question waiting for that answer.", {"reply r"}},
      {"reply without error", "notch_reply", R"({"reply":{"id":"r","text":"t"}})", "main", std::nullopt, "`reply`", {}},
      {"arguments not an object", "notch_expand", "[true]", "notch", std::nullopt, "notch_expand", {}},
      {"arguments with a key twice", "notch_expand", R"({"expanded":true,"expanded":false})", "notch", std::nullopt, "duplicate", {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps entries of earlier cases out of ran.
    Fixture f;
    auto answer = f.call(c.command, c.args, c.label);
    // Asserted, not just expected, because the lines below dereference the answer.
    ASSERT_TRUE(answer) << c.name;
    if (c.value) {
      ASSERT_TRUE(answer->has_value()) << c.name << ": " << answer->error();
      EXPECT_EQ(answer->value(), *c.value) << c.name;
    } else {
      ASSERT_FALSE(answer->has_value()) << c.name;
      EXPECT_NE(answer->error().find(c.refusalPart), std::string::npos) << c.name << ": " << answer->error();
      // The window rule must be the whole text; finding it inside a longer message is not enough.
      if (c.refusalPart == rule) {
        EXPECT_EQ(answer->error(), rule) << c.name;
      }
    }
    // An empty list proves the refusal came before the body, while "reply r" shows that the body
    // itself refused.
    EXPECT_EQ(f.notch->ran, c.ran) << c.name;
  }
}

TEST(CommandDispatch, ArgumentErrorsNameTheKeyAndTheCommand) {
  Fixture f;
  auto answer = f.call("notch_open", R"({"itemId":7})", "notch");
  // Calling rfind with position 0 tests for a prefix, so the decoder's own wording after the colon
  // is left open.
  EXPECT_EQ(answer->error().rfind("invalid args `itemId` for command `notch_open`: ", 0), 0u) << answer->error();
}

TEST(CommandDispatch, EngineCommandKeepsItsOwnRule) {
  Fixture f;
  // Nothing is published yet, but the answer is the window refusal and not the timeout, so the
  // label is checked before the wait.
  EXPECT_EQ(f.call("engine", "{}", "notch")->error(), "Only the main mail window can access the engine.");
  EXPECT_EQ(f.call("engine", "{}", "main")->error(), "mail engine startup timed out");
  // Publishing after a timed-out call still works: the next call from main gets the address from
  // the same Readiness.
  f.ready.publish({"http://127.0.0.1:9", "T"});
  EXPECT_EQ(f.call("engine", "{}", "main")->value(), R"({"url":"http://127.0.0.1:9","token":"T"})");
  EXPECT_EQ(f.call("engine", "{}", "notch")->error(), "Only the main mail window can access the engine.");
}

TEST(CommandDispatch, EngineCommandRunsAwayFromTheDeliveringThread) {
  // Holds tasks instead of running them, standing in for another thread. Like ready, it is
  // captured by reference and declared before the dispatcher so that it outlives it.
  std::vector<std::function<void()>> queued;
  Readiness ready;
  CommandDispatcher d([&](const std::string& label) { return engineCommand(label, ready); },
                      std::make_shared<RecordingNotch>(), [&](std::function<void()> t) { queued.push_back(std::move(t)); });
  std::optional<Outcome<std::string>> answer;
  // True means the command was taken, not that it was answered.
  EXPECT_TRUE(d.handle(Invocation{"engine", "", "main", [&](Outcome<std::string> o) { answer = o; }}));
  EXPECT_FALSE(answer) << "answered on the delivering thread";
  ASSERT_EQ(queued.size(), 1u);
  // Published before the task runs, so the engine command finds its address and need not wait.
  ready.publish({"http://127.0.0.1:9", "T"});
  queued.front()();
  EXPECT_TRUE(answer && answer->has_value());
}

}  // namespace
}  // namespace velmora::desktop
