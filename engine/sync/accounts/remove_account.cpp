// Removing an account: its calendar grant first (a grant that cannot be removed stops
// everything), then its job, its cached tokens, its row with all its mail, and its password or
// Google grant.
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
    return fail(problem("Could not remove Calendar authorization from this computer's keyring."));

  Stop(accountId);  // takes `mu`, so never under authMu
  {
    std::lock_guard lock(authMu_);
    googleTokens_.erase(accountId);
  }

  if (auto deleted = store_.DeleteAccount(accountId); !deleted) return deleted;

  // Grants are written only under authMu and only for an account that still exists, so once the
  // row is gone these deletions are final: a calendar grant that a sign-in finished while the
  // account was being removed goes too, and no renewed refresh token can be written back.
  std::lock_guard lock(authMu_);
  Status removed = keychain_->remove(kKeychainService, accountId);
  Status lateCalendar = keychain_->remove(kKeychainService, calendar);
  googleTokens_.erase(accountId);
  googleTokens_.erase(calendar);
  if (!removed && !removed.error().is(kKeychainItemMissing)) return removed;
  if (!lateCalendar && !lateCalendar.error().is(kKeychainItemMissing))
    return fail(problem("Could not remove Calendar authorization from this computer's keyring."));
  return {};
}

}  // namespace velmora
