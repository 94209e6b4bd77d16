// Disconnecting an account's Google Calendar: its grant and its cached token go together, under
// the lock every token lookup holds, so no lookup can put the token back in between.
#include "core/keys/keychain.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Status Syncer::disconnectCalendar(const std::string& accountId) {
  const std::string item = calendarItem(accountId);
  std::lock_guard lock(authMu_);
  Status removed = keychain_->remove(kKeychainService, item);
  if (!removed && !removed.error().is(kKeychainItemMissing)) return removed;
  googleTokens_.erase(item);
  return {};
}

}  // namespace velmora
