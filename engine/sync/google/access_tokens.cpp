// Access tokens from the stored Google grants: the cache, the refresh at the token endpoint, and
// the write-back of a refresh token that Google replaced. Every request of every account, cache
// hits included, runs under authMu, so a refresh never sees a half-written grant and a removed
// grant is never written back.
#include "core/keys/keychain.hpp"
#include "core/https_client/provider_failures.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/google/token_endpoint.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

namespace {

// What a mail account shows while Google cannot be reached to renew its token; a calendar grant
// keeps the calendar's own sentence.
constexpr const char* kMailGoogleUnreachable =
    "Could not reach Google to renew this account's sign-in. Check your connection; mail syncs again once Google "
    "can be reached.";

// A token this close to its expiry is refreshed before use.
constexpr std::chrono::seconds kExpiryMargin{10};

bool stillValid(const GoogleToken& token, std::chrono::system_clock::time_point now) {
  if (token.accessToken.empty()) return false;
  if (token.expiry == std::chrono::system_clock::time_point{}) return true;
  return !(token.expiry - kExpiryMargin < now);
}

}  // namespace

Result<std::string> Syncer::googleAccessToken(const std::string& item) {
  std::lock_guard lock(authMu_);
  if (auto cached = googleTokens_.find(item);
      cached != googleTokens_.end() && stillValid(cached->second, config_.google.now()))
    return cached->second.accessToken;

  auto stored = keychain_->read(kKeychainService, item);
  if (!stored) return fail(problem("Unlock this computer's keyring or reconnect this Google account."));
  auto grant = decodeGoogleSecret(*stored);
  if (!grant || !acceptedClientId(grant->client.ClientID) || grant->RefreshToken.empty())
    return fail(problem("Reconnect this Google account to restore its authorization."));
  if (item.starts_with("calendar:") && grant->CalendarScopesVersion != kCalendarScopesVersion)
    return fail(problem("Reconnect Google Calendar to grant permission for multiple calendars."));

  auto answer = refreshGrant(config_.google, *grant);
  if (!answer) {
    // Being offline says nothing about the grant; only Google's refusal means reconnecting.
    if (answer.error().is(kGoogleUnreachable))
      return fail(problem(item.starts_with("calendar:") ? kProviderUnreachable : kMailGoogleUnreachable)
                      .also(kGoogleUnreachable));
    return fail(problem("Google authorization expired or was revoked. Reconnect the account."));
  }

  if (!answer->refreshToken.empty() && answer->refreshToken != grant->RefreshToken) {
    // Only a grant that is still there is renewed: a removed account's grant stays removed.
    auto current = keychain_->read(kKeychainService, item);
    if (!current && current.error().is(kKeychainItemMissing))
      return fail(problem("Unlock this computer's keyring or reconnect this Google account."));
    if (!current) return fail(problem("Could not save renewed Google authorization in this computer's keyring."));
    googleSecret renewed = *grant;
    renewed.RefreshToken = answer->refreshToken;
    if (auto written = keychain_->write(kKeychainService, item, encodeGoogleSecret(renewed)); !written)
      return fail(problem("Could not save renewed Google authorization in this computer's keyring."));
  }

  googleTokens_[item] = answer->token;
  return answer->token.accessToken;
}

void Syncer::googleTokenRefused(const std::string& item, const std::string& accessToken) {
  std::lock_guard lock(authMu_);
  // A newer token may have replaced the refused one meanwhile; that one stays.
  if (auto cached = googleTokens_.find(item); cached != googleTokens_.end() && cached->second.accessToken == accessToken)
    googleTokens_.erase(cached);
}

}  // namespace velmora
