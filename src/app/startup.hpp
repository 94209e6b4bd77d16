#pragma once
// Start-up of the desktop program: `run` builds the application and hands the process to its
// run loop; set-up, once the loop has started, prepares the private data directory, starts the
// engine beside this program, builds the mail window and starts reading the engine's output.
#include <functional>
#include <string>
#include <string_view>

namespace velmora::desktop {

struct PackagedTable;

struct RunOptions {
  // For the program's own tests: pages' console messages go to standard output, and one extra
  // window with the mail window's label shows this address without any navigation filter.
  bool consoleToStdout = false;
  const char* probeUrl = nullptr;
  // Told each step of the start as it is reached (the start-up bench prints when): "startup"
  // (the toolkit is up), "engine-spawned", "window" (the mail window and its view made, its
  // page asked for), "setup-done", "engine-ready" (its handshake read).
  std::function<void(std::string_view)> reached;
  // For the program's own tests: a script the program's own pages run before theirs.
  std::string testScript;
};

// `files`: the packaged pages linked into this program.
int run(int argc, char** argv, const PackagedTable& files, const RunOptions& options = {});

}  // namespace velmora::desktop
