#include "assistant/planner_day_events.hpp"

#include <date/tz.h>

#include <algorithm>

#include "assistant/text_cleaning.hpp"
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "planner/planner.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora::assistant {

namespace {

struct DayItem {
  std::string id, etag, summary, description, location, status;
  eventTime start, end;
  void describe(json::Fields& f) {
    f("id", id)("etag", etag)("summary", summary)("description", description)("start", start)("end", end)(
        "location", location)("status", status);
  }
};

struct DayItems {
  std::vector<DayItem> items;
  void describe(json::Fields& f) { f("items", items); }
};

}  // namespace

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
    if (!grant || grant->CalendarScopesVersion != kCalendarScopesVersion) continue;
    auto authorization = plan_->calendarToken(account.id);
    if (!authorization) return fail(authorization.error());
    auto calendars = plan_->calendarResources(stop, *authorization);
    if (!calendars) return fail(calendars.error());
    int taken = 0;
    for (const auto& calendar : *calendars) {
      if (out.size() >= 8) break;
      if (!calendar.eventReadable) continue;
      if (++taken > 10) break;
      DayItems items;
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
        ContextEvent ce;
        ce.providerId = e.id;
        ce.etag = e.etag;
        ce.id = calendarEventId(account.id, calendar.id, e.id);
        ce.accountId = account.id;
        ce.calendarId = calendar.id;
        ce.summary = sanitizeAIText(e.summary, 140);
        ce.description = sanitizeAIText(e.description, 120);
        ce.start = sanitizeAIText(e.start.dateTime.empty() ? e.start.date : e.start.dateTime, 80);
        ce.end = sanitizeAIText(e.end.dateTime.empty() ? e.end.date : e.end.dateTime, 80);
        ce.timeZone = sanitizeAIText(e.start.timeZone.empty() ? requestedZone : e.start.timeZone, 48);
        ce.location = sanitizeAIText(e.location, 80);
        out.push_back(std::move(ce));
      }
    }
  }
  return out;
}

}  // namespace velmora::assistant
