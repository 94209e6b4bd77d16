#pragma once
// The program's private data directory, which it creates and hands to the engine: under the
// user's data home, named after the application identifier, a real directory with mode 0700.
#include <functional>
#include <string>

#include "base/error_text.hpp"

namespace velmora::desktop {

inline constexpr const char* kNotARealDirectoryText = "app data must be a real directory";

// $XDG_DATA_HOME (when absolute) or $HOME/.local/share, joined with `identifier`.
Outcome<std::string> appDataDir(const std::function<std::string(const char*)>& env, const std::string& identifier);

// Creates the directory with missing parents (mode 0700), then opens it without following a
// symbolic link and sets its mode through that descriptor, so a link swapped in after the check
// can never be what gets changed.
Done preparePrivateDir(const std::string& path);

}  // namespace velmora::desktop
