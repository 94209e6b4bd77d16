/*
 * Proves that a form's IMAP and SMTP logins work, then ends each session and reports only success
 * or the error. The form's own user name and password are used, so no stored account is needed and
 * a refusal is not retried.
 */
#include "sync/accounts/test_logins.hpp"

#include <cstdint>

#include "sync/accounts/account_form.hpp"
#include "sync/imap/login.hpp"
#include "sync/net/transport.hpp"
#include "sync/smtp/client.hpp"

namespace velmora {

// Also used by loginAccountIMAP, so a test login and a later session run with the same timeouts,
// trust and limits.
imap::ImapConfig imapConfigOf(const SyncerConfig& config) {
  imap::ImapConfig ic;
  ic.timeouts = config.timeouts;
  ic.trust = config.trust;
  ic.limits = config.limits;
  return ic;
}

Status checkIMAP(const AccountSettings& form, const SyncerConfig& config, net::SaslClient* sasl) {
  // The security rule first, then the port, as a connection to the server meets them.
  if (auto secure = net::checkSecurity(form.imap.host, form.imap.security); !secure) return fail(secure.error());
  auto port = dialPort(form.imap);
  if (!port) return fail(port.error());
  imap::ImapServer server{form.imap.host, *port, form.imap.security};
  auto client = imap::loginIMAP(server, form.username, form.password, {}, sasl, imapConfigOf(config));
  if (!client) return fail(client.error());
  // Only the login matters; how the server takes the goodbye does not.
  (void)(*client)->logout();
  (*client)->close();
  return {};
}

Status checkSMTPLogin(const AccountSettings& form, const SyncerConfig& config, net::SaslClient* sasl) {
  smtp::DialOptions options;
  options.timeouts = config.timeouts;
  options.trust = config.trust;
  // Both the security rule and the port are settled before dialSMTP is handed the password.
  if (auto secure = net::checkSecurity(form.smtp.host, form.smtp.security); !secure) return fail(secure.error());
  auto port = dialPort(form.smtp);
  if (!port) return fail(port.error());
  auto client = smtp::dialSMTP(form.smtp.host, *port, form.smtp.security, form.username, form.password, sasl, options);
  // Only a failed sign-in fails the check; the result of quit is dropped.
  if (!client) return fail(client.error());
  (void)client->quit();
  return {};
}

}  // namespace velmora
