#pragma once
// One line per event on standard error, after a date-and-time stamp. There are no log files.
#include <fmt/format.h>

#include <string_view>

namespace velmora {

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the text and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace velmora
