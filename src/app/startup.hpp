#pragma once
// Start-up of the desktop program: `run` builds the application and hands the process to its
// run loop. Once the process is the program's one instance it prepares the private data
// directory, starts the engine beside this program and reads its output; once the toolkit is up,
// set-up builds the mail window.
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
  // Told each step of the start as it is reached (the start-up bench prints when): "context",
  // "registered" (this process is the program's one instance), "engine-spawned", "toolkit" (up),
  // "web-context", "window" (the mail window and its view made, its page asked for),
  // "setup-done", "engine-ready" (its handshake read), "load-started" and "load-committed" (the
  // mail window's first page).
  std::function<void(std::string_view)> reached;
  // For the program's own tests: a script the program's own pages run before theirs.
  std::string testScript;
};

// `files`: the packaged pages linked into this program.
int run(int argc, char** argv, const PackagedTable& files, const RunOptions& options = {});

}  // namespace velmora::desktop
