#include "sync/accounts/test_logins.hpp"

#include <cstdint>

#include "sync/imap/login.hpp"
#include "sync/smtp/client.hpp"

namespace velmora {

imap::ImapConfig imapConfigOf(const SyncerConfig& config) {
  imap::ImapConfig ic;
  ic.timeouts = config.timeouts;
  ic.trust = config.trust;
  ic.limits = config.limits;
  return ic;
}

Status checkIMAP(const AccountSettings& form, const SyncerConfig& config, net::SaslClient* sasl) {
  imap::ImapServer server{form.imap.host, static_cast<std::uint16_t>(form.imap.port), form.imap.security};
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
  auto client = smtp::dialSMTP(form.smtp.host, static_cast<std::uint16_t>(form.smtp.port), form.smtp.security,
                               form.username, form.password, sasl, options);
  if (!client) return fail(client.error());
  (void)client->quit();
  return {};
}

}  // namespace velmora
