#include "core/app/services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace velmora {

Result<std::shared_ptr<Store>> OpenEncryptedStore(const std::string& path, std::span<const uint8_t> key) {
  if (key.size() != 64) return fail("the mail database key must be 64 bytes");
  return std::make_shared<Store>(path);
}

Status Store::Seed(std::chrono::system_clock::time_point) { return {}; }

Status Store::CleanFiles() { return {}; }

Result<std::vector<std::string>> Store::IMAPAccounts() { return std::vector<std::string>{}; }

namespace {
std::mutex revealMu;
RevealHook revealHook;
}  // namespace

void setRevealHook(RevealHook hook) {
  std::lock_guard lock(revealMu);
  revealHook = std::move(hook);
}

void Syncer::Start(const std::string&) {}

bool mcpManager::enabled() { return false; }

bool mcpManager::remoteEnabled() { return false; }

Status mcpManager::setEnabled(bool) { return fail("the MCP tool bridge is not built yet"); }

void mcpManager::refreshRemote() {}

void mcpManager::close() {}

void routesWithMCP(http::Router&, const std::shared_ptr<Store>&, const std::shared_ptr<Syncer>&,
                   const std::shared_ptr<Events>&, const std::shared_ptr<mcpManager>&) {}

Status runMCPStdio(const std::string& dataDir) {
  std::string locator = dataDir + "/mcp-locator.json";
  int fd = ::open(locator.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Velmora must be running with MCP enabled");
  ::close(fd);
  return fail("the MCP protocol server is not built yet");
}

}  // namespace velmora
