// Reading an account's settings and secret for everyone who connects on its behalf.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Result<Credentials> Syncer::credentials(const std::string& accountId) {
  auto settings = store_.AccountSettings(accountId);
  if (!settings) return fail(settings.error());
  Credentials out;
  out.settings = std::move(*settings);
  if (out.settings.authType == "google") {
    // A Google grant is only ever handed to Google's own servers, whatever the row says.
    const GoogleEndpoints& gmail = config_.google.endpoints;
    if (!sameServer(out.settings.imap, gmail.imap) || !sameServer(out.settings.smtp, gmail.smtp) ||
        out.settings.username != out.settings.email)
      return fail(problem("Google authorization can only be used with Gmail's verified servers. Reconnect the account."));
    auto token = googleAccessToken(accountId);
    if (!token) return fail(token.error());
    out.secret = std::move(*token);
    return out;
  }
  auto password = keychain_->read(kKeychainService, accountId);
  if (!password)
    return fail(problem("Velmora couldn't read this account's password from the keychain. Remove the account and add it again."));
  out.secret = std::move(*password);
  return out;
}

}  // namespace velmora
