#pragma once
// The assistant's settings and the hosted service's bearer token, both keychain items. Every
// read-change-write of the settings item runs under one lock, so two overlapping changes (a
// settings change during a sign-in, a disconnect) never lose one another. A settings item that
// no longer decodes is replaced by the defaults on the next write instead of blocking every
// write forever.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/keys/keychain.hpp"

namespace velmora::assistant {

inline constexpr const char* kSettingsItem = "ai-settings-v1";
inline constexpr const char* kTokenItem = "ai-managed-access-v1";

struct AISettings {
  std::string writingTone = "natural";
  bool enabled = false;
  bool taskRecommendationsEnabled = false;
  bool mailboxSearchEnabled = false;
  bool calendarSearchEnabled = false;
  bool writingStyleEnabled = false;
  std::string provider = "managed";
  void describe(json::Fields& f) {
    f("writingTone", writingTone)("enabled", enabled)("taskRecommendationsEnabled", taskRecommendationsEnabled)(
        "mailboxSearchEnabled", mailboxSearchEnabled)("calendarSearchEnabled", calendarSearchEnabled)(
        "writingStyleEnabled", writingStyleEnabled)("provider", provider);
  }
};

// What the settings routes answer.
struct AISettingsView {
  std::string writingTone;
  bool enabled = false, taskRecommendationsEnabled = false, mailboxSearchEnabled = false,
       calendarSearchEnabled = false, writingStyleEnabled = false, configured = false;
  std::string provider = "managed", model = "brisel-default";
  void describe(json::Fields& f) {
    f("writingTone", writingTone)("enabled", enabled)("taskRecommendationsEnabled", taskRecommendationsEnabled)(
        "mailboxSearchEnabled", mailboxSearchEnabled)("calendarSearchEnabled", calendarSearchEnabled)(
        "writingStyleEnabled", writingStyleEnabled)("configured", configured)("provider", provider)("model", model);
  }
};

AISettingsView viewOf(const AISettings& settings, bool configured);

// True for "warm", "formal", "concise" and "natural" exactly.
bool knownTone(const std::string& tone);

// A token the engine accepts: 16 to 4096 bytes without CR, LF, NUL or blank.
bool validAccessToken(const std::string& token);

class SettingsStore {
 public:
  explicit SettingsStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

  // The settings as the user sees them: defaults for a missing item, the three sub-flags equal
  // to `enabled`, an unknown tone "natural", an empty provider "managed".
  Result<AISettings> read();
  // Fails only when the keychain refuses to read the settings item (a missing or undecodable
  // item is fine: the next write replaces it).
  Status reachable();
  // Reads (a missing or undecodable item gives the defaults), applies `change` and writes the
  // whole item back, all under the settings lock. `change` may refuse with an error; then
  // nothing is written. A keychain that cannot be read at all gives `unreadable`.
  Result<AISettings> update(const std::function<Status(AISettings&)>& change, const Error& unreadable,
                            const Error& unwritable);

  // The stored token, empty when there is none; `locked` when the keychain refuses.
  Result<std::string> token(const Error& locked);
  Status writeToken(const std::string& token);
  // Removed, or there was none.
  Status removeToken();

  // The lock of every read-change-write of the settings item; sign-in and disconnect hold it
  // across their whole keychain sequence.
  std::mutex& lock() { return mu_; }
  // `update` for a caller that already holds lock().
  Result<AISettings> updateLocked(const std::function<Status(AISettings&)>& change, const Error& unreadable,
                                  const Error& unwritable);

 private:
  std::shared_ptr<Keychain> keychain_;
  std::mutex mu_;
};

// The hosted-service token for the remote connector.
Result<std::string> remoteConnectorToken(Keychain& keychain);

}  // namespace velmora::assistant
