/*
 * Serves the assistant's settings over HTTP and wires the service together: the constructor
 * spreads one configuration over the actions and the proposal routes, and routes() binds paths to
 * handlers. A settings change is decoded, checked in full, then applied under the settings store's
 * lock, with the token and the settings written as two separate steps. Replies are built from the
 * settings plus whether a token is stored, so the view is never handed the token itself.
 * Disconnecting revokes at the service first, while the token can still be read, and then clears
 * the local state.
 */
#include "assistant/assistant_service.hpp"

#include "core/http/respond.hpp"
#include "core/random/random.hpp"
#include "assistant/task_checks.hpp"

namespace velmora::assistant {

namespace {

// Body of PUT /ai/settings. An optional tells a field left out from one sent as false or empty:
// without "enabled" in the body, the stored switch keeps its value. For provider and accessToken,
// empty counts as not sent.
struct SettingsChange {
  std::optional<bool> enabled, taskRecommendationsEnabled, mailboxSearchEnabled, calendarSearchEnabled,
      writingStyleEnabled;
  std::optional<std::string> writingTone;
  std::string provider, accessToken;
  void describe(json::Fields& f) {
    f("enabled", enabled)("taskRecommendationsEnabled", taskRecommendationsEnabled)(
        "mailboxSearchEnabled", mailboxSearchEnabled)("calendarSearchEnabled", calendarSearchEnabled)(
        "writingStyleEnabled", writingStyleEnabled)("writingTone", writingTone)("provider", provider)(
        "accessToken", accessToken);
  }
};

// revocationWarning is true when a token existed but the revoke call failed; the local sign-out
// went through all the same.
struct Disconnected {
  bool connected = false;
  bool revocationWarning = false;
  void describe(json::Fields& f) { f("connected", connected)("revocationWarning", revocationWarning); }
};

struct Empty {
  void describe(json::Fields&) {}
};

}  // namespace

// Members are initialised in declaration order and config_ comes first, so settings_ and
// proposalRoutes_ read the configuration after it has been moved into place. Actions keeps a
// pointer to settings_, which is declared before actions_ and so is destroyed after it.
AssistantService::AssistantService(AssistantConfig config)
    : config_(std::move(config)),
      settings_(config_.keychain),
      proposalRoutes_(
          ProposalRoutesConfig{config_.store, config_.planner, config_.calendarRoutes, config_.saveDraft, config_.now}) {
  // Calling an empty std::function throws, so a missing random source is replaced before the
  // service can be used.
  if (!config_.random) config_.random = [](std::span<std::uint8_t> out) { return randomBytes(out); };
  ActionPorts ports;
  ports.store = config_.store;
  ports.settings = &settings_;
  ports.keychain = config_.keychain;
  ports.plan = config_.planner;
  ports.demo = config_.demo;
  ports.wake = config_.wake;
  ports.saveDraft = config_.saveDraft;
  ports.send = config_.send;
  ports.fileThread = config_.fileThread;
  ports.changed = config_.changed;
  ports.now = config_.now;
  actions_ = std::make_unique<Actions>(std::move(ports));
}

void AssistantService::routes(http::Router& router) {
  // The handlers capture this, so the service must outlive the router they are registered on.
  auto bind = [this](void (AssistantService::*handler)(http::ResponseWriter&, http::Request&)) {
    return [this, handler](http::ResponseWriter& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.handle("GET", "/ai/settings", bind(&AssistantService::getSettings));
  router.handle("PUT", "/ai/settings", bind(&AssistantService::putSettings));
  router.handle("POST", "/ai/connect/start", bind(&AssistantService::startDeviceFlow));
  router.handle("GET", "/ai/connect/{id}", bind(&AssistantService::pollDeviceFlow));
  router.handle("DELETE", "/ai/connect/{id}", bind(&AssistantService::cancelDeviceFlow));
  router.handle("DELETE", "/ai/settings", bind(&AssistantService::disconnect));
  router.handle("POST", "/ai/generate", bind(&AssistantService::generate));
  actions_->routes(router);
  proposalRoutes_.routes(router);
  router.handle("GET", "/ai/task-checks",
                [this](http::ResponseWriter& w, http::Request&) { taskChecks(*config_.store, w); });
  router.handle("GET", "/ai/task-review-candidates",
                [this](http::ResponseWriter& w, http::Request&) { taskReviewCandidates(*config_.store, w); });
}

Result<std::string> AssistantService::accessToken() {
  return settings_.token(problem("Unlock this computer's keyring to connect Brisel AI."));
}

void AssistantService::getSettings(http::ResponseWriter& w, http::Request&) {
  auto s = settings_.read();
  if (!s) return http::respondError(w, s.error());
  // An empty token is a normal result and means not connected; a keyring error is returned as an
  // error, so a locked keyring is not shown as signed out.
  auto token = accessToken();
  if (!token) return http::respondError(w, token.error());
  http::respondValue(w, viewOf(*s, !token->empty()));
}

void AssistantService::putSettings(http::ResponseWriter& w, http::Request& r) {
  SettingsChange in;
  if (!http::decode(w, r, in)) return;
  if (!in.provider.empty() && in.provider != "managed") return http::respondError(w, requestInvalid());
  if (in.writingTone && !in.writingTone->empty() && !knownTone(*in.writingTone))
    return http::respondError(w, requestInvalid());
  if (!in.accessToken.empty() && !validAccessToken(in.accessToken)) return http::respondError(w, requestInvalid());
  std::unique_lock hold(settings_.lock());
  // A keychain that refuses is reported before anything is written.
  if (auto readable = settings_.reachable(); !readable) return http::respondError(w, readable.error());
  if (!in.accessToken.empty() && !settings_.writeToken(in.accessToken))
    return http::respondError(w, problem("Could not save Brisel AI access in this computer's keyring."));
  auto saved = settings_.updateLocked(
      [&](AISettings& s) -> Status {
        if (in.taskRecommendationsEnabled) s.taskRecommendationsEnabled = *in.taskRecommendationsEnabled;
        if (in.enabled) s.enabled = *in.enabled;
        // An empty tone resets the setting to "natural"; the check above lets it through for that
        // purpose.
        if (in.writingTone) s.writingTone = in.writingTone->empty() ? "natural" : *in.writingTone;
        return {};
      },
      problem("Unlock this computer's keyring to check Brisel AI settings."),
      problem("Could not save Brisel AI settings in this computer's keyring."));
  hold.unlock();
  if (!saved) return http::respondError(w, saved.error());
  auto token = accessToken();
  if (!token) return http::respondError(w, token.error());
  http::respondValue(w, viewOf(*saved, !token->empty()));
}

void AssistantService::disconnect(http::ResponseWriter& w, http::Request& r) {
  // Read before anything is removed, because the revoke call needs it. A keyring error ends the
  // request here with the local state untouched.
  auto token = accessToken();
  if (!token) return http::respondError(w, token.error());
  bool revocationWarning = false;
  if (!token->empty()) {
    json::Encoded body{"{}"};
    // Runs before the settings lock is taken, so a slow service does not hold up other settings
    // changes. A failure only sets the warning.
    revocationWarning = !config_.service->post<Empty>("/api/device/revoke", *token, &body, nullptr, r.stop);
  }
  std::lock_guard hold(settings_.lock());
  {
    // Sign-ins still open end here: a poll answered later finds its flow gone and stores nothing.
    std::lock_guard flows(mu_);
    flows_.clear();
  }
  // The result is kept for later instead of returned at once, so the remote hook and the switches
  // are still dealt with when the keyring refuses the removal.
  bool removed = settings_.removeToken().has_value();
  if (config_.disconnectRemote) config_.disconnectRemote();
  auto saved = settings_.updateLocked(
      [](AISettings& s) -> Status {
        s.enabled = s.taskRecommendationsEnabled = false;
        s.mailboxSearchEnabled = s.calendarSearchEnabled = s.writingStyleEnabled = false;
        return {};
      },
      problem("Could not remove Brisel AI access from this computer's keyring."),
      problem("Could not remove Brisel AI access from this computer's keyring."));
  if (!removed || !saved)
    return http::respondError(w, problem("Could not remove Brisel AI access from this computer's keyring."));
  http::respondValue(w, Disconnected{false, revocationWarning});
}

}  // namespace velmora::assistant
