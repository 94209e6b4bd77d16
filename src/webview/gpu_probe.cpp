/*
 * Resolves the two device-query functions through EGL at run time, since they are extensions, and
 * returns one string for each device reported.
 */
#include "webview/gpu_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace velmora::desktop {

std::vector<std::string> glDeviceExtensions() {
  auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto queryString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!queryDevices || !queryString) return {};
  EGLDeviceEXT devices[16];
  EGLint count = 0;
  if (!queryDevices(16, devices, &count)) return {};
  std::vector<std::string> found;
  for (EGLint i = 0; i < count; ++i) {
    const char* extensions = queryString(devices[i], EGL_EXTENSIONS);
    // An unreadable string still adds an empty entry, so the list's size stays equal to the device
    // count.
    found.emplace_back(extensions ? extensions : "");
  }
  return found;
}

}  // namespace velmora::desktop
