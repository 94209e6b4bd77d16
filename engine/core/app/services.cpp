#include "core/app/services.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

bool mcpManager::enabled() { return false; }

bool mcpManager::remoteEnabled() { return false; }

Status mcpManager::setEnabled(bool) { return fail("the MCP tool bridge is not built yet"); }

void mcpManager::refreshRemote() {}

void mcpManager::close() {}

Status runMCPStdio(const std::string& dataDir) {
  std::string locator = dataDir + "/mcp-locator.json";
  int fd = ::open(locator.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Velmora must be running with MCP enabled");
  ::close(fd);
  return fail("the MCP protocol server is not built yet");
}

}  // namespace velmora
