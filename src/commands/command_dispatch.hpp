#pragma once
// The one handler behind every command a page invokes. It finds the command by its exact name,
// decodes the arguments, applies the command's window rule and runs it; the outcome resolves or
// rejects the page's call. Arguments are decoded before the window rule, so a malformed call is
// reported as such whichever window made it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_text.hpp"
#include "engine_child/engine_info.hpp"
#include "notch/wire_records.hpp"

namespace velmora::desktop {

inline constexpr const char* kWindowRuleText = "This window cannot perform that action.";
inline constexpr const char* kNotchWindowLabel = "notch";

// A command's answer: the JSON text of its value ("null" when it has none), or a refusal text.
using Responder = std::function<void(Outcome<std::string>)>;

struct Invocation {
  std::string command;
  std::string argsJson;  // the argument object as JSON text; "" counts as {}
  std::string windowLabel;
  Responder respond;
};

// What the notch commands do once their arguments and caller are checked; the notch panel
// implements it.
class NotchCommands {
 public:
  virtual ~NotchCommands() = default;
  virtual Outcome<notch::Json> update(notch::Snapshot snapshot, bool enabled) = 0;
  virtual Outcome<notch::Json> reply(notch::ChatReply reply) = 0;
  virtual Outcome<notch::Json> snapshot() = 0;
  virtual Outcome<notch::Json> expand(bool expanded) = 0;
  virtual Outcome<notch::Json> open(std::string itemId) = 0;
  virtual Outcome<notch::Json> assistant() = 0;
  virtual Outcome<notch::Json> ask(notch::ChatRequest request) = 0;
  virtual Outcome<notch::Json> context(notch::ContextChoices choices) = 0;
};

class CommandDispatcher {
 public:
  // `engine` answers the `engine` command for a caller label and may block for a long time;
  // `runAsync` runs it away from the thread that delivers invocations.
  using EngineAccess = std::function<Outcome<EngineInfo>(const std::string& callerLabel)>;
  using AsyncRunner = std::function<void(std::function<void()>)>;

  CommandDispatcher(EngineAccess engine, std::shared_ptr<NotchCommands> notch, AsyncRunner runAsync);

  // False when no command has that exact name; the caller then answers that it does not exist.
  bool handle(Invocation invocation);

 private:
  EngineAccess engine_;
  std::shared_ptr<NotchCommands> notch_;
  AsyncRunner runAsync_;
};

// The framework's answer to an unknown command name.
std::string unknownCommandText(std::string_view name);

}  // namespace velmora::desktop
