#include "app/gpu_devices.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> devices;
  bool onlySoftware;
};

TEST(GpuDevices, DrawingIsLeftToTheProcessorOnlyWhenEveryDeviceIsASoftwareRasteriser) {
  const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string hardware = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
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

}  // namespace
}  // namespace velmora::desktop
