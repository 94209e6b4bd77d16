#pragma once
// Agent access: the engine's Model Context Protocol service. It lets AI agents on this computer
// read mail, calendars and tasks, queue proposals for the user's review and, when the user allows
// it, write tasks, events, drafts and mail. Agents reach it through the local tool bridge, a
// second loopback listener with its own token announced in "mcp-locator.json", usually by way
// of the `--mcp` process (stdio_server.hpp). Every call goes through one dispatcher, `callTool`;
// reads are bounded, prepare tools file proposals, writes run through the idempotent pipeline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/json/record.hpp"
#include "core/https_client/https_client.hpp"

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

// Timers of the remote connector; tests shorten them.
struct RemoteTimers {
  std::chrono::milliseconds pollHold{22000};      // the engine's own deadline of one poll
  std::chrono::milliseconds requestLimit{24000};  // any request of the loop, whole exchange
  std::chrono::milliseconds jobDeadline{15000};   // one remote tool call
  std::chrono::milliseconds emptyWait{1000};      // after a poll without a job
  std::chrono::milliseconds errorWait{3000};      // after a failed poll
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
    // The connector's trust and connect-to entries (tests: a fake of the hosted service).
    web::ClientOptions remoteWeb{};
    RemoteTimers remoteTimers{};
    std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
    // Demo mode: the connector, the one way this service reaches outside, stays off.
    bool demo = false;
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
  // The hosted connector (remote_connector.cpp): switched on, it polls the hosted service for
  // tool jobs and posts their results; refreshed after a sign-in, stopped by a sign-out.
  Status setRemoteEnabled(bool on);
  void refreshRemote();
  void disconnectRemote();
  // The connector's status word ("" before anything started or stopped it).
  std::string remoteStatus();
  // Stops the bridge and removes the locator, and cancels the connector; the settings row stays
  // as it is.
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
  // The connector's loop: at most one live at a time; each start or stop makes a new generation,
  // and a loop writes its status only while its own generation is still the current one.
  struct RemoteLoop {
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::thread task;
  };
  void startRemoteLocked();
  void stopRemoteLocked(const std::string& word);
  void remoteLoop(std::stop_token stop, std::uint64_t generation);
  void setRemoteStatus(std::uint64_t generation, const std::string& word);
  // Cancels every loop and waits for their tasks; no lock held.
  void joinRemoteLoops();
  bool flag(const char* sql);
  Result<json::Encoded> prepareTool(const ToolContext& ctx, const std::string& name, std::string_view arguments);

  Config config_;
  std::mutex mu_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string token_;
  std::string url_;
  std::string remoteStatus_;
  std::uint64_t remoteGeneration_ = 0;
  std::vector<std::unique_ptr<RemoteLoop>> remoteLoops_;
};

}  // namespace velmora
