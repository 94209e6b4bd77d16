#include "core/directories/data_dir.hpp"

#include <cstdlib>

namespace velmora {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
}  // namespace

Result<std::string> userDataHome() {
  std::string dir = env("XDG_DATA_HOME");
  if (dir.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return fail("neither $XDG_DATA_HOME nor $HOME are defined");
    return join(home, ".local/share");
  }
  if (dir.front() != '/') return fail("path in $XDG_DATA_HOME is relative");
  return dir;
}

std::string defaultDataDir() {
  // No shared folder such as /tmp stands in: anyone could plant a locator there.
  if (auto dir = userDataHome()) return join(*dir, kDataDirName);
  return "";
}

}  // namespace velmora
