#pragma once
// Agent access: the engine's Model Context Protocol service. It lets AI agents on this computer
// read mail, calendars and tasks, queue proposals for the user's review and, when the user allows
// it, write tasks, events, drafts and mail. Agents reach it through the local tool bridge, a
// second loopback listener with its own token announced in "mcp-locator.json", usually by way
// of the `--mcp` process (stdio_server.hpp). Every call goes through one dispatcher, `callTool`;
// reads are bounded, prepare tools file proposals, writes run through the idempotent pipeline.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/json/record.hpp"

namespace velmora {

class Store;
class MailSyncer;
struct Draft;
class planner;
namespace http {
class Server;
}

// Direct writes are not allowed for the calling connection.
inline const Sentinel kWritesDisabled{
    "Direct MCP writes are not enabled for this connection. Enable write access in Brisel settings or reconnect "
    "with a write-enabled remote grant."};

// The limits of one tool call. The deadline lies below the bridge's answer limit, which lies
// above the `--mcp` client's own limit, so a call either answers in time or files nothing.
struct ToolContext {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // A remote job's write grant; absent for calls through the local bridge.
  std::optional<bool> remoteWrite;
  bool ended() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

// Timers of the bridge; tests shorten them.
struct BridgeTimers {
  std::chrono::milliseconds headerTimeout{3000};
  std::chrono::milliseconds requestTimeout{15000};  // above the `--mcp` client's 12 s
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds toolDeadline{10000};  // below the client's limit
};

class mcpManager {
 public:
  struct Config {
    Store* store = nullptr;
    MailSyncer* sy = nullptr;
    std::shared_ptr<planner> plan;
    std::string dir;
    std::string remoteNextURL, remoteResultURL;
    std::function<void()> onWrite;
    // The hosted-service access token ("" when the user has not signed in).
    std::function<Result<std::string>()> remoteToken;
    BridgeTimers timers{};
    std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
  };
  explicit mcpManager(Config config);
  ~mcpManager();
  mcpManager(const mcpManager&) = delete;
  mcpManager& operator=(const mcpManager&) = delete;

  // ---- settings and bridge (settings.cpp, bridge.cpp) ----
  bool enabled();
  bool writeEnabled();
  bool remoteEnabled();
  // The settings reply of GET and PUT /mcp/settings.
  json::Encoded settings();
  // GET and PUT /mcp/settings, in that order.
  void routes(http::Router& router);
  // On: (re)starts the bridge with a new port, token and locator. Off: stops it.
  Status setEnabled(bool on);
  Status setWriteEnabled(bool on);
  // The hosted connector is not part of this engine: switching it on is refused.
  Status setRemoteEnabled(bool on);
  void refreshRemote();
  void disconnectRemote();
  // Stops the bridge and removes the locator; the settings row stays as it is.
  void close();
  // Removes a locator that an engine which did not stop in order left behind.
  void clearLocator();
  // Writes "mcp-locator.json" atomically with mode 0600.
  Status writeLocator(const std::string& url, const std::string& token, const std::string& proofKey);
  // The bridge's address while it is on ("" when off), for tests and the settings view.
  std::string bridgeURL();
  const std::string& dir() const { return config_.dir; }

  // ---- tools (dispatcher.cpp, prepare_tools.cpp, write_pipeline.cpp) ----
  // One tool call with its raw JSON arguments: a value to answer, no value (204), or an error.
  Result<std::optional<json::Encoded>> callTool(const ToolContext& ctx, const std::string& name,
                                                std::string_view arguments);
  bool mayWrite(const ToolContext& ctx);
  Result<json::Encoded> directWrite(const ToolContext& ctx, const std::string& tool, std::string_view arguments);
  Status validateMCPWriteTarget(const std::string& tool, const std::string& canonical);
  Result<json::Encoded> dispatchMCPWrite(const ToolContext& ctx, const std::string& tool,
                                         const std::string& canonical);

  // The draft checks of the write tools, for the assistant's own confirmed actions as well.
  Status validateMCPDraft(bool send, const Draft& draft);

  Store& store() { return *config_.store; }
  // The planner this service runs calendar work on; none in engines without it.
  planner* plan() { return config_.plan.get(); }
  MailSyncer& syncer() { return *config_.sy; }
  std::chrono::system_clock::time_point now() const;
  void notifyWrite() const {
    if (config_.onWrite) config_.onWrite();
  }

 private:
  void stopLocked();
  bool flag(const char* sql);
  Result<json::Encoded> prepareTool(const ToolContext& ctx, const std::string& name, std::string_view arguments);

  Config config_;
  std::mutex mu_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string token_;
  std::string url_;
  std::string remoteStatus_;
};

}  // namespace velmora
