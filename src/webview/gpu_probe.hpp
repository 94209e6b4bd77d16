#pragma once
// Asks the system's EGL for its GL devices, without opening a display or making a context.
#include <string>
#include <vector>

namespace velmora::desktop {

// The extension list of every device; empty when EGL cannot list devices.
std::vector<std::string> glDeviceExtensions();

}  // namespace velmora::desktop
