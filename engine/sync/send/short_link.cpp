#include "sync/send/short_link.hpp"

#include "sync/accounts/account_login.hpp"
#include "sync/imap/link.hpp"
#include "sync/imap/login.hpp"
#include "sync/net/sasl.hpp"

namespace velmora {

Result<std::unique_ptr<imap::Link>> openShortLink(Syncer& syncer, const std::string& accountId,
                                                  std::stop_token owner) {
  auto credentials = syncer.credentials(accountId);
  if (!credentials) return fail(credentials.error());
  const SyncerConfig& config = syncer.config();
  const AccountSettings& s = credentials->settings;
  imap::ImapConfig ic;
  ic.timeouts = config.timeouts;
  ic.trust = config.trust;
  ic.limits = config.limits;
  imap::ImapServer server{s.imap.host, static_cast<std::uint16_t>(s.imap.port), s.imap.security};
  auto sasl = saslFor(*credentials);
  auto client = imap::loginIMAP(server, s.username, credentials->secret, {}, sasl.get(), ic, owner);
  if (!client) {
    noteSignInFailure(syncer, accountId, *credentials, client.error());
    return fail(client.error());
  }
  // The guard of these connections is the filing guard, not the sync session's stall time.
  return imap::watch(owner, std::move(*client), server.host, config.timeouts.fileGuard);
}

Status finishShortLink(imap::Link& link, Status work) {
  Status ended = link.end(work);
  if (work) return {};
  return ended;
}

}  // namespace velmora
