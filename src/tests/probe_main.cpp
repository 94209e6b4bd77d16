// The desktop program as its tests run it: the same start-up, with pages' console messages on
// standard output and, given "--probe=URL", one extra window with the mail window's label that
// shows an outside page; given "--page-script=JS", the program's own pages run JS before theirs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "bundle/packaged_files.hpp"

int main(int argc, char** argv) {
  velmora::desktop::RunOptions options;
  options.consoleToStdout = true;
  // Each step of the start, on the computer's clock in milliseconds, as the page reports its own.
  options.reached = [](std::string_view step) {
    auto now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    std::printf("PROBE reached %.*s %.1f\n", static_cast<int>(step.size()), step.data(), now.count());
    std::fflush(stdout);
  };
  options.reached("main");
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--probe=", 8) == 0)
      options.probeUrl = argv[i] + 8;
    else if (i > 0 && std::strncmp(argv[i], "--page-script=", 14) == 0)
      options.testScript = argv[i] + 14;
    else
      rest.push_back(argv[i]);
  }
  return velmora::desktop::run(static_cast<int>(rest.size()), rest.data(),
                                  velmora::desktop::packagedTable(), options);
}
