/*
 * Turns the end of standard input into a callback, which runEngineMode uses to close the server.
 */
#include "app/stdin_watcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velmora {

bool stdinIsPipe() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

void watchStdin(std::function<void()> onEnd) {
  std::thread([onEnd = std::move(onEnd)] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0) continue;
      // An interrupted read is retried; only end of input or another error leaves the loop.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    onEnd();
  }).detach();
}

}  // namespace velmora
