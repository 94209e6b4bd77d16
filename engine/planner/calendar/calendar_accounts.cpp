// Which Google accounts have a calendar grant, and disconnecting one.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/calendar_operations.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

// The one member of a stored Google grant this needs; the grant's other members are passed over.
struct grantScopes {
  std::int64_t calendarScopesVersion = 0;
  void describe(json::Fields& f) { f("calendarScopesVersion", calendarScopesVersion); }
};

}  // namespace

Result<std::vector<calendarAccount>> calendarAccounts(const planner& plan) {
  auto accounts = plan.store().Accounts();
  if (!accounts) return fail(accounts.error());
  std::vector<calendarAccount> out;
  for (const auto& account : *accounts) {
    auto settings = plan.store().AccountSettings(account.id);
    if (!settings || settings->authType != "google") continue;
    calendarAccount entry;
    entry.id = account.id;
    entry.email = account.email;
    auto item = plan.syncer().keychain().read(kKeychainService, "calendar:" + account.id);
    if (item) {
      grantScopes grant;
      std::int64_t version = json::decodeSkippingUnknown(*item, grant) ? grant.calendarScopesVersion : 0;
      entry.connected = version == 1;
      entry.reconnectRequired = version != 1;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status disconnectCalendar(const planner& plan, const std::string& accountId) {
  return plan.syncer().disconnectCalendar(accountId);
}

}  // namespace velmora
