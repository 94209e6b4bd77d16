/*
 * Turns the process's soft descriptor limit into a bounded connection count, with 0 passed between
 * the two functions to mean an unreadable limit.
 */
#include "core/http/connection_cap.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace velmora::http {

std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionCapFor(std::size_t descriptorLimit) {
  constexpr std::size_t kFewest = 8, kMost = 1024;
  if (descriptorLimit == 0) return 256;
  // A limit of 400 gives 100, while 20 gives 5, raised to 8.
  return std::clamp(descriptorLimit / 4, kFewest, kMost);
}

}  // namespace velmora::http
