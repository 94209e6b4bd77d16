#pragma once
// The mail engine as this program's child: started once beside the desktop program with a fixed
// environment, its output read for the whole life of the process, stopped in order at the end.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_child/child_process.hpp"
#include "engine_child/readiness.hpp"

namespace velmora::desktop {

inline constexpr const char* kEngineProgramName = "velmora-engine";
// How long an orderly exit lets the engine close its server and remove its locator file.
inline constexpr std::chrono::seconds kEngineStopGrace{3};

// The environment the engine gets: `base` (this program's own, "NAME=value" entries) with
// VELMORA_DATA_DIR set to `dataDir` and the seven other engine variables set to "" (not removed,
// so nothing of this program's own environment leaks into them), in that order.
std::vector<std::string> engineEnvironment(const std::vector<std::string>& base, const std::string& dataDir);

// The engine program in `programDir`, started with no arguments and three pipes.
Outcome<Spawned> spawnEngine(const std::string& programDir, const std::string& dataDir);

// The directory holding this program's executable.
Outcome<std::string> ownProgramDir();

// What goes to this program's standard error for one engine standard-error line: "[engine] ",
// the line as UTF-8 (invalid bytes replaced) without trailing white space.
std::string relayedStderrLine(std::string_view bytes);
// The engine's own text of one standard-error line: its date-and-time stamp taken off. An engine
// that ends at start-up says why in its last such line.
std::string engineLogText(std::string_view bytes);
// The sentence that tells how the engine ended, "[engine] " in front like the engine's own lines:
// "The mail engine ended with exit status CODE." or "...was ended by signal N (its description).".
std::string exitLine(const Terminated& t);

// Reads the engine's events until the queue ends: the first valid handshake makes the engine
// ready, standard-error lines are relayed to `err`, termination is reported; then the cell closes,
// carrying the engine's last standard-error line as the reason when it ended before it was ready.
// `betterReason`, asked then, may know more of why (it is written to `err` too and taken instead).
void pumpEngineOutput(std::shared_ptr<ChildEvents> events, ReadinessSender ready, std::FILE* err,
                      std::function<std::optional<std::string>()> betterReason = {});

// The shared state behind the `engine` command: the readiness cell and the engine's handle.
class EngineState {
 public:
  EngineState(std::shared_ptr<Readiness> ready, std::unique_ptr<ChildHandle> child)
      : ready_(std::move(ready)), child_(std::move(child)) {}
  // Releasing the state stops the engine in order (see `stop`).
  ~EngineState() { stop(); }

  const Readiness& ready() const { return *ready_; }
  // Closes the engine's standard input so it shuts down by itself (server closed, locator file
  // removed), waits up to kEngineStopGrace, then kills it. Safe to call more than once.
  void stop();

 private:
  std::shared_ptr<Readiness> ready_;
  std::mutex mu_;
  std::unique_ptr<ChildHandle> child_;
};

}  // namespace velmora::desktop
