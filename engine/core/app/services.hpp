#pragma once
// Stand-ins for the long-lived services that are not built yet (the protocol service). They
// are replaced one by one as those services are built. None of them pretends to do work it cannot
// do: nothing is synchronised, scheduled or served by them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "planner/planner.hpp"

namespace velmora {

class Store;

// The Model Context Protocol service: tool bridge and remote connector.
class mcpManager {
 public:
  struct Config {
    Store* store = nullptr;
    std::shared_ptr<planner> plan;
    std::string dir;
    std::string remoteNextURL, remoteResultURL;
    std::function<void()> onWrite;
  };
  explicit mcpManager(Config config) : config_(std::move(config)) {}
  bool enabled();        // no settings are read yet: off
  bool remoteEnabled();  // likewise
  Status setEnabled(bool on);
  void refreshRemote();
  void close();

 private:
  Config config_;
};

// The hosted assistant service's connector endpoints.
inline constexpr const char* kHostedServiceBase = "https://api.brisel.app";

// Serves the protocol over standard input and output against the running engine found through
// "mcp-locator.json" in `dataDir`.
Status runMCPStdio(const std::string& dataDir);

}  // namespace velmora
