#pragma once
#include <string>

#include "core/base/error.hpp"

namespace velmora {

inline constexpr const char* kDataDirName = "dev.velmora.local";

// The user's configuration directory: $XDG_CONFIG_HOME when set (it must be absolute),
// else $HOME/.config; an error when neither is usable.
Result<std::string> userConfigDir();

// The configuration directory joined with "dev.velmora.local", or, when there is none, $TMPDIR
// (or /tmp) joined with it. Creates nothing and never fails.
std::string defaultDataDir();

}  // namespace velmora
