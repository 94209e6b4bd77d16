/*
 * Takes a page's call from command name to answer. A table lookup decides whether the command
 * exists; `engine` is then handed with the whole call to the async runner, while a notch command
 * has its arguments decoded, its caller checked and its NotchCommands method run before `handle`
 * returns. Failures travel as refusal texts in the same Outcome as values, so one respond call at
 * the end serves both.
 */
#include "commands/command_dispatch.hpp"

#include <array>

namespace velmora::desktop {

namespace {

using notch::Json;

struct Args {
  Json object;
};

// A number given for `enabled` reads: invalid args `enabled` for command `notch_update`: invalid
// type: expected a boolean.
std::string argError(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

// One argument by key, decoded with `decode`; a missing key is reported like a missing field.
template <class Decode>
auto argument(const Args& args, std::string_view command, const char* key, Decode decode)
    -> Outcome<typename decltype(decode(std::declval<const Json&>()))::value_type> {
  // Only an absent key counts as missing; a key holding null goes to the decoder, which decides.
  auto it = args.object.find(key);
  if (it == args.object.end()) return refuse(argError(command, key, std::string("missing required key ") + key));
  auto r = decode(*it);
  if (!r) return refuse(argError(command, key, r.error()));
  return std::move(*r);
}

// The type is tested first, so 1 or "true" is refused instead of being converted.
Outcome<bool> decodeBool(const Json& v) {
  if (!v.is_boolean()) return refuse("invalid type: expected a boolean");
  return v.get<bool>();
}

Outcome<std::string> decodeString(const Json& v) {
  if (!v.is_string()) return refuse("invalid type: expected a string");
  return v.get<std::string>();
}

// Serialises a command's value for the page; a JSON null becomes the text "null", and a refusal
// passes through unchanged.
Outcome<std::string> asText(Outcome<Json> r) {
  if (!r) return refuse(r.error());
  return r->dump();
}

struct CommandEntry {
  const char* name;
  const char* caller;
};

// Each command with the one window label it belongs to. The array size must match the number of
// entries, and a new notch command also needs a branch in `handle`: without one, the untouched
// `outcome` would answer as a success with an empty text.
constexpr std::array<CommandEntry, 9> kCommands = {{
    {"engine", "main"},
    {"notch_update", "main"},
    {"notch_reply", "main"},
    {"notch_snapshot", "notch"},
    {"notch_expand", "notch"},
    {"notch_open", "notch"},
    {"notch_assistant", "notch"},
    {"notch_ask", "notch"},
    {"notch_context", "notch"},
}};

}  // namespace

std::string unknownCommandText(std::string_view name) { return "command " + std::string(name) + " not found"; }

CommandDispatcher::CommandDispatcher(EngineAccess engine, std::shared_ptr<NotchCommands> notch, AsyncRunner runAsync)
    : engine_(std::move(engine)), notch_(std::move(notch)), runAsync_(std::move(runAsync)) {}

bool CommandDispatcher::handle(Invocation inv) {
  const CommandEntry* entry = nullptr;
  for (const auto& c : kCommands)
    if (inv.command == c.name) entry = &c;
  // Nothing has been answered at this point, so the caller still owes the page a reply.
  if (!entry) return false;

  const std::string name = inv.command;
  if (name == "engine") {
    // Waits up to 45 s for the engine, so it never runs on the delivering thread.
    runAsync_([engine = engine_, inv = std::move(inv)] {
      // The closure owns copies of the engine function and the call, because `handle` has usually
      // returned by now. The table's caller label is not compared on this path; the label is
      // passed on for the engine function to judge.
      auto info = engine(inv.windowLabel);
      if (info)
        inv.respond(engineInfoJson(*info));
      else
        inv.respond(refuse(info.error()));
    });
    // True means the command was taken on, not that it has been answered.
    return true;
  }

  Args args;
  if (inv.argsJson.empty()) {
    // No text counts as an empty object, so a command that needs arguments reports its missing key
    // rather than a parse error.
    args.object = Json::object();
  } else {
    auto parsed = notch::parseStrict(inv.argsJson);
    // Valid JSON of another kind is refused too: `[1]` answers "expected an object", while broken
    // JSON answers with the parser's own text.
    if (!parsed || !parsed->is_object()) {
      inv.respond(refuse("invalid args for command `" + name +
                         "`: " + (parsed ? std::string("expected an object") : parsed.error())));
      return true;
    }
    args.object = std::move(*parsed);
  }

  // Decoding, then the window rule, then the body; the first failure answers the call.
  auto checkCaller = [&]() -> Outcome<void> {
    if (inv.windowLabel != entry->caller) return refuse(kWindowRuleText);
    return {};
  };
  // Runs `body` only when the caller's label fits. The branches below decode first and call this
  // afterwards, which is what makes a malformed argument win over a wrong window.
  auto run = [&](auto&& body) -> Outcome<std::string> {
    if (auto ok = checkCaller(); !ok) return refuse(ok.error());
    return asText(body());
  };

  Outcome<std::string> outcome;
  // Every call that gets this far uses the object, so the dispatcher must have been given a
  // non-null one.
  NotchCommands& notch = *notch_;
  if (name == "notch_update") {
    // `snapshot` is decoded before `enabled`, so its error is the one reported.
    auto snapshot = argument(args, name, "snapshot", notch::decodeSnapshot);
    if (!snapshot) {
      outcome = refuse(snapshot.error());
    } else if (auto enabled = argument(args, name, "enabled", decodeBool); !enabled) {
      outcome = refuse(enabled.error());
    } else {
      // `body` runs at most once and before `run` returns, so it can capture by reference and move
      // the decoded value out.
      outcome = run([&] { return notch.update(std::move(*snapshot), *enabled); });
    }
  } else if (name == "notch_reply") {
    auto reply = argument(args, name, "reply", notch::decodeChatReply);
    outcome = reply ? run([&] { return notch.reply(std::move(*reply)); }) : refuse(reply.error());
  } else if (name == "notch_snapshot") {
    // No key is looked up here; whatever the argument object holds is ignored, though it still had
    // to parse.
    outcome = run([&] { return notch.snapshot(); });
  } else if (name == "notch_expand") {
    auto expanded = argument(args, name, "expanded", decodeBool);
    outcome = expanded ? run([&] { return notch.expand(*expanded); }) : refuse(expanded.error());
  } else if (name == "notch_open") {
    auto itemId = argument(args, name, "itemId", decodeString);
    outcome = itemId ? run([&] { return notch.open(std::move(*itemId)); }) : refuse(itemId.error());
  } else if (name == "notch_assistant") {
    outcome = run([&] { return notch.assistant(); });
  } else if (name == "notch_ask") {
    auto request = argument(args, name, "request", notch::decodeChatRequest);
    outcome = request ? run([&] { return notch.ask(std::move(*request)); }) : refuse(request.error());
  } else if (name == "notch_context") {
    auto context = argument(args, name, "context", notch::decodeContextChoices);
    outcome = context ? run([&] { return notch.context(std::move(*context)); }) : refuse(context.error());
  }
  // Values, argument errors and window refusals all leave through this one call.
  inv.respond(std::move(outcome));
  return true;
}

}  // namespace velmora::desktop
