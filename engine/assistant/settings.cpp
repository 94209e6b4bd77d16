/*
 * Keeps the settings as one JSON text and the access token as a plain string, each under its own
 * keychain item. Reading decodes the text over the defaults and normalises the result; changing
 * does the same, then runs the caller's change, normalises again and writes the whole record back.
 * Only update takes the settings lock, so a plain read may still see the state before an
 * overlapping change. A missing item means defaults or an empty token, while other keychain
 * failures become errors.
 */
#include "assistant/settings.hpp"

#include <nlohmann/json.hpp>

namespace velmora::assistant {

namespace {

// Members the record declares replace the defaults; members it does not declare are ignored (a
// newer engine may have stored more), but a declared member of the wrong type fails.
bool decodeStored(const std::string& text, AISettings& s) {
  // With exceptions turned off, malformed text yields a discarded value instead of throwing, so it
  // is reported as false like a non-object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto text_ = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* name, bool& out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  // The chain stops at the first wrong type, and members before it are already assigned. On false
  // the record may therefore be half filled, and a caller that goes on must reset it, as
  // updateLocked does.
  return text_("writingTone", s.writingTone) && flag("enabled", s.enabled) &&
         flag("taskRecommendationsEnabled", s.taskRecommendationsEnabled) &&
         flag("mailboxSearchEnabled", s.mailboxSearchEnabled) &&
         flag("calendarSearchEnabled", s.calendarSearchEnabled) &&
         flag("writingStyleEnabled", s.writingStyleEnabled) && text_("provider", s.provider);
}

// The three search and style flags are derived from enabled, so a stored or changed value of their
// own does not survive this. taskRecommendationsEnabled stays independent.
void normalise(AISettings& s) {
  if (s.provider.empty()) s.provider = "managed";
  s.mailboxSearchEnabled = s.calendarSearchEnabled = s.writingStyleEnabled = s.enabled;
  if (!knownTone(s.writingTone)) s.writingTone = "natural";
}

}  // namespace

bool knownTone(const std::string& tone) {
  return tone == "warm" || tone == "formal" || tone == "concise" || tone == "natural";
}

bool validAccessToken(const std::string& token) {
  if (token.size() < 16 || token.size() > 4096) return false;
  // The explicit length of 4 keeps the NUL in the set; a view built from the bare literal would
  // end before it and lose the blank too.
  return token.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string::npos;
}

// Provider and model are not copied: the view answers its own defaults for them.
AISettingsView viewOf(const AISettings& s, bool configured) {
  AISettingsView v;
  v.writingTone = s.writingTone;
  v.enabled = s.enabled;
  v.taskRecommendationsEnabled = s.taskRecommendationsEnabled;
  v.mailboxSearchEnabled = s.mailboxSearchEnabled;
  v.calendarSearchEnabled = s.calendarSearchEnabled;
  v.writingStyleEnabled = s.writingStyleEnabled;
  v.configured = configured;
  return v;
}

Result<AISettings> SettingsStore::read() {
  AISettings s;
  auto text = keychain_->read(kKeychainService, kSettingsItem);
  if (!text) {
    // The untouched defaults already satisfy normalise, so they can be returned directly.
    if (text.error().is(kKeychainItemMissing)) return s;
    return fail(problem("Unlock this computer's keyring to check Brisel AI settings."));
  }
  if (!decodeStored(*text, s)) return fail(problem("Brisel AI settings in this computer's keyring could not be read."));
  normalise(s);
  return s;
}

Status SettingsStore::reachable() {
  auto text = keychain_->read(kKeychainService, kSettingsItem);
  if (!text && !text.error().is(kKeychainItemMissing))
    return fail(problem("Unlock this computer's keyring to check Brisel AI settings."));
  return {};
}

Result<AISettings> SettingsStore::update(const std::function<Status(AISettings&)>& change, const Error& unreadable,
                                         const Error& unwritable) {
  // The mutex is not recursive: a caller already holding lock() must use updateLocked instead.
  std::lock_guard hold(mu_);
  return updateLocked(change, unreadable, unwritable);
}

Result<AISettings> SettingsStore::updateLocked(const std::function<Status(AISettings&)>& change,
                                               const Error& unreadable, const Error& unwritable) {
  AISettings s;
  auto text = keychain_->read(kKeychainService, kSettingsItem);
  if (!text && !text.error().is(kKeychainItemMissing)) return fail(unreadable);
  // An item that no longer decodes is overwritten from the defaults rather than kept forever.
  if (text && !decodeStored(*text, s)) s = AISettings{};
  normalise(s);
  if (auto changed = change(s); !changed) return fail(changed.error());
  // The first pass gives the change a consistent record; this one carries a changed enabled over
  // to the dependent flags and replaces an unknown tone before anything is written.
  normalise(s);
  s.provider = "managed";
  if (!keychain_->write(kKeychainService, kSettingsItem, json::encode(s).text)) return fail(unwritable);
  return s;
}

Result<std::string> SettingsStore::token(const Error& locked) {
  auto text = keychain_->read(kKeychainService, kTokenItem);
  if (!text) {
    if (text.error().is(kKeychainItemMissing)) return std::string();
    return fail(locked);
  }
  return std::move(*text);
}

Status SettingsStore::writeToken(const std::string& token) { return keychain_->write(kKeychainService, kTokenItem, token); }

// A missing item counts as success, so removing twice is harmless.
Status SettingsStore::removeToken() {
  auto removed = keychain_->remove(kKeychainService, kTokenItem);
  if (!removed && removed.error().is(kKeychainItemMissing)) return {};
  return removed;
}

// Works on a bare keychain without a SettingsStore. An empty string means no token is stored,
// which callers must tell apart from a refused read.
Result<std::string> remoteConnectorToken(Keychain& keychain) {
  auto text = keychain.read(kKeychainService, kTokenItem);
  if (!text) {
    if (text.error().is(kKeychainItemMissing)) return std::string();
    return fail(problem("Unlock this computer's keyring to use the Brisel MCP connection."));
  }
  return std::move(*text);
}

}  // namespace velmora::assistant
