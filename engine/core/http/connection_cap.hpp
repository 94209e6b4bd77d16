#pragma once
// How many connections a server of this process may hold at once, from the process's limit on
// open descriptors.
#include <cstddef>

namespace velmora::http {

// The soft limit on open descriptors now in force (0 when it cannot be read).
std::size_t openFileLimit();

// A quarter of the descriptor limit, so that each connection's socket and hang-up watcher, the
// database and the mail connections always find descriptors, within sane bounds.
std::size_t connectionCapFor(std::size_t descriptorLimit);

}  // namespace velmora::http
