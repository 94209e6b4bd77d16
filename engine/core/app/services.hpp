#pragma once
// Stand-ins for the long-lived services the start-up wires together that are not built yet (planner,
// protocol service). The store, the event hub, the sync engine and the route table are the real
// ones. None of the stand-ins pretends to do work it cannot do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/store/store.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// Opening an attachment reveals it in the file manager through this hook; it can be turned off.
using RevealHook = std::function<Status(const std::string& path)>;
void setRevealHook(RevealHook hook);

// The calendar, task and Linear service.
class planner {
 public:
  planner(std::shared_ptr<Store> store, std::shared_ptr<Syncer> syncer, std::chrono::seconds httpTimeout)
      : store_(std::move(store)), syncer_(std::move(syncer)), httpTimeout_(httpTimeout) {}

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Syncer> syncer_;
  std::chrono::seconds httpTimeout_;
};

// The Model Context Protocol service: tool bridge and remote connector.
class mcpManager {
 public:
  struct Config {
    std::shared_ptr<Store> store;
    std::shared_ptr<Syncer> sy;
    std::shared_ptr<planner> plan;
    std::string dir;
    std::string remoteNextURL, remoteResultURL;
    std::function<void()> onWrite;
  };
  explicit mcpManager(Config config) : config_(std::move(config)) {}
  bool enabled();        // no settings are stored yet: off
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
