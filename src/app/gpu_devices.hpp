#pragma once
// Whether the computer draws with a graphics processor at all. Without one, the web view's
// accelerated compositing runs on a software rasteriser and costs the processor more than drawing
// the page without it.
#include <functional>
#include <string>
#include <vector>

namespace velmora::desktop {

// True only when there are devices and every one is a software rasteriser (Mesa marks those
// "EGL_MESA_device_software"), told from the extensions of the GL devices the system offers. No
// devices tells nothing: the web view keeps its own choice.
bool onlySoftwareDevices(const std::vector<std::string>& deviceExtensions);

// Whether a device node name is one a graphics processor is drawn through: a DRM render node
// ("renderD128", in /dev/dri) or one of NVIDIA's own drivers' devices ("nvidia0", in /dev).
bool graphicsDeviceNode(const std::string& name);

// The graphics device nodes under `devRoot` ("/dev"): its dri folder's and its own.
std::vector<std::string> graphicsDeviceNodes(const std::string& devRoot);

// Whether only software draws here. With no graphics device node, no GL device but a software
// rasteriser can exist, and the answer is known without `deviceExtensions`: asking the system's GL
// loads its drivers and their compiler, a large share of a start on a busy computer. With one, the
// devices' extensions decide.
bool onlySoftwareDrawing(const std::vector<std::string>& deviceNodes,
                         const std::function<std::vector<std::string>()>& deviceExtensions);

}  // namespace velmora::desktop
