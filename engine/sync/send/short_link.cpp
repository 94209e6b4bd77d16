/*
 * Opens a guarded IMAP connection signed in to an account, and ends it with the outcome of the
 * work done on it. Callers pass the link from openShortLink to finishShortLink on success and
 * failure alike, and go on with the status it returns.
 */
#include "sync/send/short_link.hpp"

#include "sync/accounts/account_login.hpp"
#include "sync/imap/link.hpp"
#include "sync/imap/login.hpp"
#include "sync/net/sasl.hpp"

namespace velmora {

Result<std::unique_ptr<imap::Link>> openShortLink(Syncer& syncer, const std::string& accountId,
                                                  std::stop_token owner) {
  const SyncerConfig& config = syncer.config();
  imap::ImapConfig ic;
  ic.timeouts = config.timeouts;
  ic.trust = config.trust;
  ic.limits = config.limits;
  std::string host;
  Credentials used;
  auto client = signInWithFreshTokenOnRefusal(
      syncer, accountId, used, [&](const Credentials& creds) -> Result<std::unique_ptr<imap::Client>> {
        const AccountSettings& s = creds.settings;
        imap::ImapServer server{s.imap.host, static_cast<std::uint16_t>(s.imap.port), s.imap.security};
        // Copied out because server ends with the lambda, while watch needs the host name
        // afterwards.
        host = server.host;
        auto sasl = saslFor(creds);
        return imap::loginIMAP(server, s.username, creds.secret, {}, sasl.get(), ic, owner);
      });
  if (!client) return fail(client.error());
  // The guard of these connections is the filing guard, not the sync session's stall time.
  return imap::watch(owner, std::move(*client), host, config.timeouts.fileGuard);
}

Status finishShortLink(imap::Link& link, Status work) {
  // Runs whatever the outcome, so failed work ends its link too.
  Status ended = link.end(work);
  if (work) return {};
  return ended;
}

}  // namespace velmora
