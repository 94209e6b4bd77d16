#pragma once
// Signing in on an account's behalf, for sync sessions, sending and filing: the account's
// settings and secret, XOAUTH2 with the access token for a Google account, LOGIN or PLAIN with
// the password otherwise. A Google access token that a server refuses leaves the token cache,
// so that the next sign-in gets a fresh one instead of failing with the same token again.
#include <memory>
#include <stop_token>
#include <string>

#include "core/base/error.hpp"
#include "sync/imap/client.hpp"
#include "sync/smtp/client.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// The SASL client of these credentials: XOAUTH2 for a Google account, none for a password.
std::unique_ptr<net::SaslClient> saslFor(const Credentials& credentials);

// After a failed sign-in with these credentials: a Google access token the server refused leaves
// the token cache; any other failure changes nothing.
void noteSignInFailure(Syncer& syncer, const std::string& accountId, const Credentials& credentials, const Error& e);

// Signs in with `login`(credentials), which gives a Result. A Google access token the server
// refuses leaves the token cache and the sign-in is made once more with a fresh token, so an
// account never keeps failing with a token that was revoked or replaced; only the second refusal
// is reported. `used` holds the credentials of the last attempt.
template <class Login>
auto signInWithFreshTokenOnRefusal(Syncer& syncer, const std::string& accountId, Credentials& used, Login&& login)
    -> decltype(login(used)) {
  auto creds = syncer.credentials(accountId);
  if (!creds) return fail(creds.error());
  used = std::move(*creds);
  auto first = login(used);
  if (first || used.settings.authType != "google" || !first.error().is(net::kSignInRefused)) return first;
  syncer.googleTokenRefused(accountId, used.secret);
  auto fresh = syncer.credentials(accountId);
  if (!fresh) return fail(fresh.error());
  used = std::move(*fresh);
  auto second = login(used);
  if (!second) noteSignInFailure(syncer, accountId, used, second.error());
  return second;
}

// A logged-in IMAP connection to the account's server.
Result<std::unique_ptr<imap::Client>> loginAccountIMAP(Syncer& syncer, const std::string& accountId,
                                                       imap::UnsolicitedHandler unsolicited = {},
                                                       std::stop_token stop = {});

// A signed-in SMTP connection to the account's server.
Result<smtp::Client> dialAccountSMTP(Syncer& syncer, const std::string& accountId, std::stop_token stop = {});

}  // namespace velmora
