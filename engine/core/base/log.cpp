/*
 * Writes stamped lines to standard error, one whole line at a time even when several threads log
 * at once.
 */
#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace velmora {

namespace {
std::mutex logMutex;
}

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // The line is completed before the lock is taken, so the mutex covers only the write and the
  // flush.
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::lock_guard lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view text) {
  logLine(text);
  // _Exit runs no destructors or atexit handlers; the text is already out because logLine flushes.
  std::_Exit(1);
}

}  // namespace velmora
