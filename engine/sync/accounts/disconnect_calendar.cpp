// Disconnecting an account's Google Calendar: its grant and its cached token go together, under
// the lock every token lookup holds, so no lookup can put the token back in between.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Status Syncer::disconnectCalendar(const std::string& accountId) {
  // Only an account of this store has a calendar to disconnect; any other id is not looked up in
  // the keychain at all.
  if (auto known = store_.AccountSettings(accountId); !known && known.error().is(kItemNotFound))
    return fail(known.error());
  const std::string item = calendarItem(accountId);
  std::lock_guard lock(authMu_);
  Status removed = keychain_->remove(kKeychainService, item);
  if (!removed && !removed.error().is(kKeychainItemMissing)) return removed;
  googleTokens_.erase(item);
  return {};
}

}  // namespace velmora
