// Which Google accounts have a calendar grant, and disconnecting one.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/calendar_operations.hpp"
#include "planner/planner.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Result<std::vector<calendarAccount>> calendarAccounts(const planner& plan) {
  auto accounts = plan.store().Accounts();
  if (!accounts) return fail(accounts.error());
  std::vector<calendarAccount> out;
  for (const auto& account : *accounts) {
    auto settings = plan.store().AccountSettings(account.id);
    // An account whose settings cannot be read is left out like one that is not Google; it does
    // not fail the whole list.
    if (!settings || settings->authType != "google") continue;
    calendarAccount entry;
    entry.id = account.id;
    entry.email = account.email;
    auto item = plan.syncer().keychain().read(kKeychainService, calendarItem(account.id));
    // Without a readable keychain item both flags keep their defaults, so an account with no grant
    // is still listed.
    if (item) {
      auto grant = decodeGoogleSecret(*item);
      // A grant that cannot be decoded counts as version 0. The match below is exact, so a grant
      // of any other version, older or newer, asks for a reconnect.
      std::int64_t version = grant ? grant->CalendarScopesVersion : 0;
      entry.connected = version == kCalendarScopesVersion;
      entry.reconnectRequired = version != kCalendarScopesVersion;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status disconnectCalendar(const planner& plan, const std::string& accountId) {
  return plan.syncer().disconnectCalendar(accountId);
}

}  // namespace velmora
