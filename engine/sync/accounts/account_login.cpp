/*
 * Opens logged-in IMAP and SMTP connections for a stored account. Both login functions give
 * signInWithFreshTokenOnRefusal a lambda that makes one whole attempt, so a repeat after a refused
 * Google token rebuilds the server data and SASL client from the fresh credentials.
 */
#include "sync/accounts/account_login.hpp"

#include <cstdint>

#include "sync/accounts/account_form.hpp"
#include "sync/accounts/test_logins.hpp"
#include "sync/imap/login.hpp"

namespace velmora {

namespace {

bool isGoogle(const Credentials& c) { return c.settings.authType == "google"; }

}  // namespace

// Takes the credentials of the failed attempt itself, because their secret is the token reported
// as refused.
void noteSignInFailure(Syncer& syncer, const std::string& accountId, const Credentials& c, const Error& e) {
  if (isGoogle(c) && e.is(net::kSignInRefused)) syncer.googleTokenRefused(accountId, c.secret);
}

// A null result makes the login use the user name and password instead.
std::unique_ptr<net::SaslClient> saslFor(const Credentials& credentials) {
  if (!isGoogle(credentials)) return nullptr;
  return std::make_unique<net::xoauth2>(credentials.settings.username, credentials.secret);
}

Result<std::unique_ptr<imap::Client>> loginAccountIMAP(Syncer& syncer, const std::string& accountId,
                                                       imap::UnsolicitedHandler unsolicited, std::stop_token stop) {
  Credentials used;
  return signInWithFreshTokenOnRefusal(
      syncer, accountId, used, [&](const Credentials& creds) -> Result<std::unique_ptr<imap::Client>> {
        const Server& s = creds.settings.imap;
        // A bad port is not a refused sign-in, so it ends the attempt without a second one.
        auto port = dialPort(s);
        if (!port) return fail(port.error());
        // Owned by this lambda and lent as a raw pointer, so it has to live until loginIMAP
        // returns.
        auto sasl = saslFor(creds);
        return imap::loginIMAP(imap::ImapServer{s.host, *port, s.security}, creds.settings.username, creds.secret,
                               unsolicited, sasl.get(), imapConfigOf(syncer.config()), stop);
      });
}

Result<smtp::Client> dialAccountSMTP(Syncer& syncer, const std::string& accountId, std::stop_token stop) {
  Credentials used;
  return signInWithFreshTokenOnRefusal(syncer, accountId, used, [&](const Credentials& creds) -> Result<smtp::Client> {
    const Server& s = creds.settings.smtp;
    smtp::DialOptions options;
    options.timeouts = syncer.config().timeouts;
    options.trust = syncer.config().trust;
    // Lets the caller's stop token reach the dialling as well.
    options.stop = stop;
    auto port = dialPort(s);
    if (!port) return fail(port.error());
    auto sasl = saslFor(creds);
    return smtp::dialSMTP(s.host, *port, s.security, creds.settings.username, creds.secret, sasl.get(), options);
  });
}

}  // namespace velmora
