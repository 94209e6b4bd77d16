// Removing an account: its calendar grant first (a grant that cannot be removed stops
// everything), then its job, its cached tokens, its row with all its mail, and its password.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Status Syncer::RemoveAccount(const std::string& accountId) {
  const std::string calendar = calendarItem(accountId);
  Status calendarRemoved;
  {
    std::lock_guard lock(authMu_);
    calendarRemoved = keychain_->remove(kKeychainService, calendar);
    googleTokens_.erase(calendar);
  }
  if (!calendarRemoved && !calendarRemoved.error().is(kKeychainItemMissing))
    return fail(problem("Could not remove Calendar authorization from Keychain."));

  Stop(accountId);  // takes `mu`, so never under authMu
  {
    std::lock_guard lock(authMu_);
    googleTokens_.erase(accountId);
  }

  if (auto deleted = store_.DeleteAccount(accountId); !deleted) return deleted;

  if (auto removed = keychain_->remove(kKeychainService, accountId);
      !removed && !removed.error().is(kKeychainItemMissing))
    return removed;
  return {};
}

}  // namespace velmora
