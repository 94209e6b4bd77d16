// The desktop program as its tests run it: the same start-up, with pages' console messages on
// standard output and, given "--probe=URL", one extra window with the mail window's label that
// shows an outside page.
#include <cstring>
#include <vector>

#include "app/startup.hpp"
#include "bundle/packaged_files.hpp"

int main(int argc, char** argv) {
  velmora::desktop::RunOptions options;
  options.consoleToStdout = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--probe=", 8) == 0)
      options.probeUrl = argv[i] + 8;
    else
      rest.push_back(argv[i]);
  }
  return velmora::desktop::run(static_cast<int>(rest.size()), rest.data(),
                                  velmora::desktop::packagedTable(), options);
}
