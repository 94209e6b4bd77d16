#pragma once
// The assistant Zorvi: its settings routes, the device sign-in to the hosted service, and the
// generation requests over a bounded context of mail, tasks and calendar. One instance serves
// the routes; everything it reaches outside itself (store, keychain, hosted service, clock,
// randomness, the remote connector, proposals) comes in through its configuration.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "assistant/actions.hpp"
#include "assistant/calendar_context.hpp"
#include "assistant/hosted_service.hpp"
#include "assistant/proposal_port.hpp"
#include "assistant/proposal_routes.hpp"
#include "assistant/settings.hpp"
#include "core/http/router.hpp"
#include "core/keys/keychain.hpp"

namespace velmora {
class Store;
class planner;
struct Draft;
}

namespace velmora::assistant {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct AssistantConfig {
  Store* store = nullptr;
  std::shared_ptr<Keychain> keychain;
  const HostedService* service = nullptr;
  bool demo = false;
  // The remote connector's hooks; empty when the engine runs without one.
  std::function<void()> refreshRemote;
  std::function<void()> disconnectRemote;
  // Earlier proposals named by a chat's history; without a reader no proposal is confirmed.
  ProposalReader* proposals = nullptr;
  // Today's calendar events for a brief; without it a brief carries none.
  DayEvents* dayEvents = nullptr;
  Clock now = [] { return std::chrono::system_clock::now(); };
  std::function<Status(std::span<std::uint8_t>)> random{};  // defaults to the system's CSPRNG
  // The syncer's work on the user's mail: waking an account's sync loop, saving a draft (its
  // message id), sending, and filing a conversation into a folder (moved, or labelled when
  // `move` is false).
  std::function<void(const std::string& accountId)> wake;
  std::function<Result<std::string>(const Draft&)> saveDraft;
  std::function<Status(const Draft&)> send;
  std::function<Status(std::stop_token, const std::string& accountId, const std::string& threadId,
                       const std::string& folder, bool move)>
      fileThread;
  // The assistant's own planner, for the calendar; without it calendar work is refused.
  velmora::planner* planner = nullptr;
  // Registers that planner's calendar routes on a router, for work that runs one of them in process.
  std::function<void(http::Router&)> calendarRoutes;
  // Raises a "change" notice after the assistant changed mail.
  std::function<void()> changed;
};

// One open device sign-in; kept in memory only.
struct DeviceFlow {
  std::string deviceCode;
  std::string verifier;
  std::chrono::system_clock::time_point expiresAt;
  std::int64_t interval = 0;
  std::optional<std::chrono::system_clock::time_point> lastPoll;
  bool polling = false;  // a poll of this flow is with the service right now
};

inline constexpr std::size_t kMaxOpenFlows = 32;

struct Generation;

class AssistantService {
 public:
  explicit AssistantService(AssistantConfig config);

  void routes(http::Router& router);

  // Handlers.
  void getSettings(http::ResponseWriter& w, http::Request& r);
  void putSettings(http::ResponseWriter& w, http::Request& r);
  void disconnect(http::ResponseWriter& w, http::Request& r);
  void startDeviceFlow(http::ResponseWriter& w, http::Request& r);
  void pollDeviceFlow(http::ResponseWriter& w, http::Request& r);
  void cancelDeviceFlow(http::ResponseWriter& w, http::Request& r);
  void generate(http::ResponseWriter& w, http::Request& r);

  SettingsStore& settings() { return settings_; }
  Result<std::string> accessToken();
  std::size_t openFlows();
  const AssistantConfig& config() const { return config_; }
  // The assistant's actions: preparation, execution, receipts and the /ai/actions routes.
  Actions& actions() { return *actions_; }

 private:
  friend struct Generation;
  AssistantConfig config_;
  SettingsStore settings_;
  std::mutex recommendationMu_;  // serialises automatic task recommendations
  std::mutex mu_;  // guards flows_ only; never held across a call to the service or the keychain
  std::map<std::string, DeviceFlow> flows_;
  std::unique_ptr<Actions> actions_;
  ProposalRoutes proposalRoutes_;
};

// Unpadded URL-safe Base64.
std::string base64Url(std::span<const std::uint8_t> bytes);
// The S256 code challenge of a verifier: unpadded URL-safe Base64 of SHA-256(verifier).
std::string codeChallenge(const std::string& verifier);

}  // namespace velmora::assistant
