/*
 * Starts the engine with a prepared environment, turns its output into a readiness value and log
 * lines, and ends it in order. spawnEngine copies this process's environment, adjusts it and
 * passes it to spawnChild. pumpEngineOutput then drains the child's event queue: standard-error
 * lines are relayed and remembered, and standard-output lines are tried as handshakes until one is
 * published. EngineState owns the child's handle and stops the process through it.
 */
#include "engine_child/engine_child.hpp"

#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/json/scan.hpp"
#include "engine_child/handshake.hpp"

extern char** environ;

namespace velmora::desktop {

namespace {

constexpr std::array<const char*, 7> kEmptiedVariables = {
    "VELMORA_SEED",      "VELMORA_ORIGINS",   "VELMORA_PORT",          "VELMORA_TOKEN",
    "VELMORA_DOWNLOADS", "VELMORA_NO_REVEAL", "VELMORA_FAKE_KEYCHAIN",
};

// Existing entries of that name are all erased first, so exactly one remains. The "=" in the
// prefix keeps longer names apart: setting VELMORA_PORT leaves an entry such as VELMORA_PORTS=1
// alone.
void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  env.push_back(prefix + value);
}

// Unicode White_Space, as the relay trims it from the end of a line.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works back by whole characters, because a white-space character may take several bytes: for
// "ok", U+00A0 and a blank, `end` goes from 5 to 4 to 2 and stops at "k". Callers replace invalid
// bytes first.
std::string trimEndUnicode(std::string text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character (text is valid UTF-8 here).
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    unsigned cp = 0;
    if (json::detail::utf8Length(text, start, cp) == 0 || !isUnicodeSpace(cp)) break;
    end = start;
  }
  text.resize(end);
  return text;
}

}  // namespace

std::vector<std::string> engineEnvironment(const std::vector<std::string>& base, const std::string& dataDir) {
  std::vector<std::string> env = base;
  setVariable(env, "VELMORA_DATA_DIR", dataDir);
  for (const char* name : kEmptiedVariables) setVariable(env, name, "");
  return env;
}

Outcome<std::string> ownProgramDir() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return refuse(std::string("finding this program's executable: ") + std::strerror(errno));
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return refuse("this program's executable has no directory");
  // An executable directly under the root keeps its slash, so "/app" gives "/" and not an empty
  // string; "/opt/x/app" gives "/opt/x".
  return exe.substr(0, slash == 0 ? 1 : slash);
}

Outcome<Spawned> spawnEngine(const std::string& programDir, const std::string& dataDir) {
  std::vector<std::string> own;
  for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
  ChildCommand command;
  command.program = programDir + "/" + kEngineProgramName;
  command.environment = engineEnvironment(own, dataDir);
  return spawnChild(command);
}

std::string relayedStderrLine(std::string_view bytes) {
  return "[engine] " + trimEndUnicode(json::detail::replaceInvalidUtf8(bytes));
}

std::string engineLogText(std::string_view bytes) {
  std::string text = trimEndUnicode(json::detail::replaceInvalidUtf8(bytes));
  // "YYYY/MM/DD HH:MM:SS " in front of every line the engine logs.
  static constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (text.size() < shape.size()) return text;
  // A '0' in the shape accepts any digit and other characters must match exactly. Number ranges
  // are not checked: "1234/56/78 90:12:34 port in use" becomes "port in use".
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return text;
  }
  return text.substr(shape.size());
}

std::string exitLine(const Terminated& t) {
  if (t.code) return "[engine] The mail engine ended with exit status " + std::to_string(*t.code) + ".";
  if (t.signal) {
    // The description is null for a signal number the C library doesn't know; the parentheses are
    // then left out.
    const char* name = ::sigdescr_np(*t.signal);
    return "[engine] The mail engine was ended by signal " + std::to_string(*t.signal) +
           (name ? std::string(" (") + name + ")" : std::string()) + ".";
  }
  return "[engine] The mail engine ended.";
}

void pumpEngineOutput(std::shared_ptr<ChildEvents> events, ReadinessSender ready, std::FILE* err,
                      std::function<std::optional<std::string>()> betterReason) {
  auto write = [err](const std::string& line) {
    std::fprintf(err, "%s\n", line.c_str());
    std::fflush(err);
  };
  std::string lastSaid;
  while (auto event = events->next()) {
    if (auto* line = std::get_if<StderrLine>(&*event)) {
      write(relayedStderrLine(line->bytes));
      // Lines without text don't replace the remembered one, so a blank last line can't hide the
      // reason before it.
      if (std::string said = engineLogText(line->bytes); !said.empty()) lastSaid = std::move(said);
    } else if (auto* out = std::get_if<StdoutLine>(&*event)) {
      // Only the first valid handshake counts; every other line is dropped unseen.
      if (ready.cell().current()) continue;
      if (auto handshake = parseHandshake(out->bytes)) ready.cell().publish(engineInfoFor(*handshake));
    } else if (auto* t = std::get_if<Terminated>(&*event)) {
      write(exitLine(*t));
      if (ready.cell().current()) break;
      // The function is optional, and calling an empty std::function would throw, hence the test
      // before the call.
      if (auto better = betterReason ? betterReason() : std::nullopt) {
        write(*better);
        lastSaid = std::move(*better);
      }
      // Must come before leaving: destroying `ready` closes the cell and wakes the waiters, which
      // then read this reason.
      ready.cell().noteExitReason(lastSaid);
      break;
    }
    // Launcher errors are dropped; the reader goes on until termination.
  }
  // Leaving releases the queue and the sender, which closes the cell.
}

void EngineState::stop() {
  std::unique_ptr<ChildHandle> child;
  {
    std::lock_guard lock(mu_);
    // Taking the handle out under the lock makes a second call find nothing, and keeps the mutex
    // free during the wait for the engine to exit.
    child = std::move(child_);
  }
  if (child) child->stop(kEngineStopGrace);
}

}  // namespace velmora::desktop
