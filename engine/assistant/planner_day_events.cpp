/*
 * Gathers one day's Google Calendar events into a short list. Accounts that are not set up for
 * calendar reading are passed over, but once an account qualifies, a failed token, calendar list
 * or event request fails the whole call and the events gathered so far are lost. Events come in
 * the order of account, calendar and start, not merged by time, so earlier accounts can use up the
 * eight places.
 */
#include "assistant/planner_day_events.hpp"

#include <date/tz.h>

#include <algorithm>

#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/calendar_records.hpp"
#include "planner/planner.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora::assistant {

Result<std::vector<ContextEvent>> PlannerDayEvents::events(std::stop_token stop,
                                                           const std::vector<std::string>& accountIds,
                                                           const DayWindow& day, const std::string& zoneName) {
  std::vector<ContextEvent> out;
  const date::time_zone* zone = loadZone(zoneName);
  if (!zone) return fail(problem("Choose a valid time zone before including your calendar."));
  auto accounts = plan_->store().Accounts();
  if (!accounts) return fail(accounts.error());
  const std::string requestedZone = zoneName.empty() ? "UTC" : zoneName;
  for (const auto& account : *accounts) {
    if (out.size() >= 8) break;
    if (!accountIds.empty() && std::find(accountIds.begin(), accountIds.end(), account.id) == accountIds.end())
      continue;
    auto settings = plan_->store().AccountSettings(account.id);
    if (!settings || settings->authType != "google") continue;
    auto item = plan_->syncer().keychain().read(kKeychainService, calendarItem(account.id));
    if (!item) continue;
    auto grant = decodeGoogleSecret(*item);
    // A grant stored under another scopes version is skipped before a token is requested, so it
    // does not fail the call.
    if (!grant || grant->CalendarScopesVersion != kCalendarScopesVersion) continue;
    auto authorization = plan_->calendarToken(account.id);
    if (!authorization) return fail(authorization.error());
    auto calendars = plan_->calendarResources(stop, *authorization);
    if (!calendars) return fail(calendars.error());
    int taken = 0;
    for (const auto& calendar : *calendars) {
      if (out.size() >= 8) break;
      if (!calendar.eventReadable) continue;
      // Counted after the readability check, so unreadable calendars do not use up the ten.
      if (++taken > 10) break;
      calendarEvents items;
      // Google sorts by startTime only with singleEvents, which also expands recurring events. The
      // fields list trims the answer, so a further event field must be added there before it can
      // be read.
      std::string url = plan_->calendarURL(planner::eventsPath(calendar.id),
                                           {{"timeMin", formatWithOffset(day.start, zone)},
                                            {"timeMax", formatWithOffset(day.end, zone)},
                                            {"singleEvents", "true"},
                                            {"orderBy", "startTime"},
                                            {"maxResults", "20"},
                                            {"fields", "items(id,etag,summary,description,start,end,location,status)"}});
      if (auto got = plan_->requestJSON(stop, "GET", url, *authorization, std::nullopt, items); !got)
        return fail(got.error());
      for (const auto& e : items.items) {
        if (out.size() >= 8) break;
        if (e.id.empty() || e.status == "cancelled") continue;
        // The id is built from account, calendar and event, since one Google event id can appear
        // in several calendars.
        out.push_back(contextEventOf(e, calendarEventId(account.id, calendar.id, e.id), account.id, calendar.id,
                                     requestedZone));
      }
    }
  }
  return out;
}

}  // namespace velmora::assistant
