#pragma once
#include <string>

#include "core/base/error.hpp"

namespace velmora {

inline constexpr const char* kDataDirName = "dev.velmora.local";

// The user's data home, where the desktop program keeps its private data directory too (so
// `--mcp` finds the running engine's locator there): $XDG_DATA_HOME when set (it must be
// absolute), else $HOME/.local/share; an error when neither is usable.
Result<std::string> userDataHome();

// The data home joined with "dev.velmora.local", or empty when there is none. Creates nothing
// and never fails.
std::string defaultDataDir();

}  // namespace velmora
