#pragma once
// Google's OAuth token endpoint: trading a sign-in code, or a stored refresh token, for an access
// token. The client authenticates with its identifier and secret in the form body.
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/error.hpp"
#include "core/https_client/https_client.hpp"
#include "sync/google/endpoints.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// No answer came back (connection, time-out, cancellation) or Google answered with a server
// error: nothing is known about the grant, so it must not be called revoked.
inline const Sentinel kGoogleUnreachable{"Google could not be reached"};
// The token endpoint refused the code or the refresh token (400 or 401).
inline const Sentinel kGoogleRefused{"Google refused the authorization"};

// A token answer is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kTokenAnswerLimit = 64 * 1024;
// A token answer without a lifetime is trusted for this long at most, so that a token that was
// revoked in the meantime is not used for ever.
inline constexpr std::chrono::seconds kAssumedTokenLifetime{3600};

struct TokenAnswer {
  GoogleToken token;         // access token and when it expires
  std::string refreshToken;  // empty when the answer carried none
  // The granted scopes as Google lists them; none when the member is absent, empty or not text.
  std::optional<std::string> scope;
};

// A web client for calls to Google: the call limit of the settings, redirects never followed,
// at most `maxBody` bytes of answer.
web::ClientOptions googleCallOptions(const GoogleSettings& settings, std::size_t maxBody);

// grant_type "authorization_code" with the PKCE verifier.
Result<TokenAnswer> exchangeCode(const GoogleSettings& settings, const googleClient& client, const std::string& code,
                                 const std::string& redirect, const std::string& verifier, std::stop_token stop);
// grant_type "refresh_token" with the stored grant's client.
Result<TokenAnswer> refreshGrant(const GoogleSettings& settings, const googleSecret& grant, std::stop_token stop = {});

// Reads one answer of the token endpoint (exposed for tests and fuzzing). `now` is when the
// answer arrived.
Result<TokenAnswer> readTokenAnswer(const web::Response& answer, std::chrono::system_clock::time_point now);

}  // namespace velmora
