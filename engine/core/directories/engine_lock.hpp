#pragma once
// One engine per data directory. Two engines on one store would each run a sync job per account
// with its own queue in memory and each announce a tool bridge of its own; the second one is
// refused before it touches anything in the folder.
#include <string>

#include "core/base/error.hpp"

namespace velmora {

inline constexpr const char* kEngineLockName = "engine.lock";

// Takes an advisory lock on "engine.lock" in `dataDir` (a private directory that exists) for the
// rest of the process's life, or fails with a sentence naming the folder and the process that
// holds it. The lock goes with the process however it ends, so a crashed engine never leaves the
// folder locked. The file itself is left in place, empty.
Status holdEngineLock(const std::string& dataDir);

}  // namespace velmora
