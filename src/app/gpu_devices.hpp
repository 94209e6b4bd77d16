#pragma once
// Whether the computer draws with a graphics processor at all, told from the extensions of the
// GL devices the system offers. Without one, the web view's accelerated compositing runs on a
// software rasteriser and costs the processor more than drawing the page without it.
#include <string>
#include <vector>

namespace velmora::desktop {

// True only when there are devices and every one is a software rasteriser (Mesa marks those
// "EGL_MESA_device_software"). No devices tells nothing: the web view keeps its own choice.
bool onlySoftwareDevices(const std::vector<std::string>& deviceExtensions);

}  // namespace velmora::desktop
