/*
 * Decides whether drawing here is done by software alone, by a cheap look at the file system first
 * and the GL devices' extension lists second. The node list comes from scanning two directories
 * and keeping names of a fixed shape; only when it is not empty does onlySoftwareDrawing call the
 * function that fetches the extensions.
 */
#include "app/gpu_devices.hpp"

#include <dirent.h>

#include <string_view>

namespace velmora::desktop {

namespace {

// Extension lists are names separated by spaces; a name must match whole.
bool names(std::string_view list, std::string_view name) {
  for (size_t at = 0; at < list.size();) {
    // Whole names are cut out because a plain substring search would also accept a longer name
    // that merely contains this one.
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// `prefix` followed by one or more digits and nothing else.
bool numbered(std::string_view name, std::string_view prefix) {
  // The digits tell devices from control nodes: "nvidia0" passes, "nvidiactl" and a bare "nvidia"
  // do not.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

void addNodes(const std::string& dir, std::vector<std::string>& found) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened adds nothing, so a missing dri folder counts as no nodes
  // there.
  if (!d) return;
  while (dirent* entry = readdir(d))
    if (graphicsDeviceNode(entry->d_name)) found.push_back(dir + "/" + entry->d_name);
  closedir(d);
}

}  // namespace

bool onlySoftwareDevices(const std::vector<std::string>& deviceExtensions) {
  if (deviceExtensions.empty()) return false;
  for (const auto& extensions : deviceExtensions)
    if (!names(extensions, "EGL_MESA_device_software")) return false;
  return true;
}

bool graphicsDeviceNode(const std::string& name) { return numbered(name, "renderD") || numbered(name, "nvidia"); }

std::vector<std::string> graphicsDeviceNodes(const std::string& devRoot) {
  std::vector<std::string> found;
  addNodes(devRoot + "/dri", found);
  addNodes(devRoot, found);
  return found;
}

bool onlySoftwareDrawing(const std::vector<std::string>& deviceNodes,
                         const std::function<std::vector<std::string>()>& deviceExtensions) {
  if (deviceNodes.empty()) return true;
  return onlySoftwareDevices(deviceExtensions());
}

}  // namespace velmora::desktop
