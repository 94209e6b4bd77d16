#include "app/gpu_devices.hpp"

#include <string_view>

namespace velmora::desktop {

namespace {

// Extension lists are names separated by spaces; a name must match whole.
bool names(std::string_view list, std::string_view name) {
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool onlySoftwareDevices(const std::vector<std::string>& deviceExtensions) {
  if (deviceExtensions.empty()) return false;
  for (const auto& extensions : deviceExtensions)
    if (!names(extensions, "EGL_MESA_device_software")) return false;
  return true;
}

}  // namespace velmora::desktop
