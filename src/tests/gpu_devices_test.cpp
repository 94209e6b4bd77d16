/*
 * Checks how the choice between drawing on a graphics processor and drawing in software is made.
 * Some tests feed plain strings to the two classifiers, one for a device's list of extension names
 * and one for the file name of a device node. Another lays out a scratch folder like the device
 * folder and looks at which paths are found. The last joins both kinds of evidence and passes the
 * device list as a callback, so it can also tell whether the list was asked for.
 */
#include "app/gpu_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "scratch_dir.hpp"

namespace velmora::desktop {
namespace {

struct Case {
  const char* what;
  // One string per device, its extension names separated by spaces. An empty vector means no
  // devices, while a vector with one empty string is a device without extensions.
  std::vector<std::string> devices;
  bool onlySoftware;
};

TEST(GpuDevices, DrawingIsLeftToTheProcessorOnlyWhenEveryDeviceIsASoftwareRasteriser) {
  const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string hardware = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  // The software name must match a whole extension, so a suffix or a prefix on it gives false. An
  // empty list gives false too, although "every device is software" would hold for it in strict
  // logic.
  const Case cases[] = {
      {"one software device", {software}, true},
      {"the software name alone", {"EGL_MESA_device_software"}, true},
      {"two software devices", {software, "EGL_MESA_device_software"}, true},
      {"a graphics card", {hardware}, false},
      {"a graphics card beside the software rasteriser", {hardware, software}, false},
      {"no devices listed", {}, false},
      {"a device with no extensions", {""}, false},
      {"a longer name that only starts with it", {"EGL_MESA_device_software_x"}, false},
      {"a longer name that only ends with it", {"X_EGL_MESA_device_software"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(onlySoftwareDevices(c.devices), c.onlySoftware) << c.what;
}

TEST(GpuDevices, OnlyARenderNodeOrAnNvidiaDeviceIsAGraphicsProcessorsNode) {
  // The prefix must be followed by digits up to the end of the name: renderD has none, renderD128x
  // goes on after them and nvidiactl has letters instead.
  const std::pair<const char*, bool> cases[] = {
      {"renderD128", true}, {"renderD129", true}, {"nvidia0", true},        {"nvidia12", true},
      {"card0", false},     {"by-path", false},   {"nvidiactl", false},     {"nvidia-modeset", false},
      {"renderD", false},   {"nvidia", false},    {"renderD128x", false},   {"xrenderD128", false},
      {"", false},          {".", false},
  };
  for (const auto& [name, node] : cases) EXPECT_EQ(graphicsDeviceNode(name), node) << name;
}

TEST(GpuDevices, TheNodesAreFoundInTheDriFolderAndBesideIt) {
  testing::ScratchDir dev;
  std::filesystem::create_directory(dev.dir / "dri");
  // Plain empty files are enough here, so the search goes by name and place, not by file type.
  for (auto name : {"dri/card0", "dri/renderD128", "nvidia0", "nvidiactl", "null"}) std::ofstream(dev.dir / name);
  auto found = graphicsDeviceNodes(dev.dir.string());
  // A folder listing has no promised order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(dev.dir / "dri/renderD128").string(), (dev.dir / "nvidia0").string()}));

  testing::ScratchDir bare;
  EXPECT_TRUE(graphicsDeviceNodes(bare.dir.string()).empty()) << "no dri folder";
}

TEST(GpuDevices, WithoutAGraphicsDeviceNodeSoftwareDrawsAndGlIsNotAsked) {
  const std::string software = "EGL_MESA_device_software";
  const std::string hardware = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  struct Drawing {
    const char* what;
    std::vector<std::string> nodes;
    std::vector<std::string> devices;
    bool onlySoftware;
    bool asked;
  };
  const Drawing cases[] = {
      {"no node", {}, {hardware}, true, false},
      {"a render node of a graphics card", {"/dev/dri/renderD128"}, {hardware, software}, false, true},
      {"a render node with only the software rasteriser listed", {"/dev/dri/renderD128"}, {software}, true, true},
      {"an NVIDIA device", {"/dev/nvidia0"}, {hardware}, false, true},
      {"a node but no devices listed", {"/dev/dri/renderD128"}, {}, false, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The callback notes that it ran. With no node the answer is true without it, even though that
    // case would have listed a hardware device.
    bool only = onlySoftwareDrawing(c.nodes, [&] {
      asked = true;
      return c.devices;
    });
    EXPECT_EQ(only, c.onlySoftware) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

}  // namespace
}  // namespace velmora::desktop
