// Which accounts the assistant may act on in a request, and the two calendar lookups of a chat:
// events in a window (`find_events`) and free/busy times (`check_availability`). Both only read.
#include <algorithm>

#include "assistant/action_support.hpp"
#include "assistant/actions.hpp"
#include "assistant/calendar_context.hpp"
#include "assistant/mail_search.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/store/store.hpp"
#include "planner/planner.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/google/google_secret.hpp"

namespace velmora::assistant {

namespace {

constexpr std::size_t kLookupEvents = 20;
constexpr std::size_t kLookupCalendars = 10;
constexpr std::size_t kBusyIntervals = 40;

// Answers false for a missing keychain, a missing or undecodable item, and a grant whose scopes
// version differs from the current one, so such an account is treated as having no calendar.
bool hasCalendarGrant(Keychain* keychain, const std::string& accountId) {
  if (!keychain) return false;
  auto item = keychain->read(kKeychainService, calendarItem(accountId));
  if (!item) return false;
  auto grant = decodeGoogleSecret(*item);
  return grant && grant->CalendarScopesVersion == kCalendarScopesVersion;
}

// The free/busy request lists calendars as objects with an id, not as plain strings, hence this
// one-field record.
struct FreeBusyItem {
  std::string id;
  void describe(json::Fields& f) { f("id", id); }
};

struct FreeBusyRequest {
  std::string timeMin, timeMax;
  std::vector<FreeBusyItem> items;
  void describe(json::Fields& f) { f("timeMin", timeMin)("timeMax", timeMax)("items", items); }
};

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Result<std::vector<ActionAccount>> Actions::actionAccounts(const GenerateRequest& request) {
  auto accounts = p_.store->Accounts();
  if (!accounts) return fail(accounts.error());
  // A named account is validated before the loop, so a bad one gives an error instead of an empty
  // list.
  if (!request.actionAccountId.empty())
    if (auto s = validateMailSearchAccounts(*p_.store, {request.actionAccountId}); !s) return fail(s.error());
  const auto listed = request.accounts();
  std::vector<ActionAccount> out;
  for (const auto& a : *accounts) {
    // Mail needs both filters to agree, and an empty filter lets any account through. With no
    // named account and a list holding only A, account A gets mail and B does not.
    bool mail = (request.actionAccountId.empty() || request.actionAccountId == a.id) &&
                (listed.empty() || contains(listed, a.id));
    // A calendar context replaces the mail filter instead of adding to it. If the context names B
    // while the mail list holds only A, B is still returned, with calendar access and no mail,
    // provided its grant is current.
    bool calendar = hasCalendarGrant(p_.keychain.get(), a.id) &&
                    (request.calendarContext ? request.calendarContext->accountId == a.id : mail);
    if (mail || calendar) out.push_back(ActionAccount{a.id, a.email, calendar, mail});
  }
  return out;
}

Status Actions::findActionEvents(std::stop_token stop, ManagedRequest& managed, const AssistantAction& action,
                                 const GenerateRequest& request) {
  if (!action.start || !action.end) return fail(problem("Specify a calendar search range."));
  if (auto range = timeRange(*action.start, *action.end, daysSpan(31)); range.error) return fail(*range.error);
  ManagedContext& c = managed.context;
  const ActionAccount* account = contextAccount(c, action.accountId);
  // The account must be among those in the request's context, so an id the model made up is
  // refused before a token is asked for.
  if (!account || !account->calendar) return fail(problem("Choose a connected calendar account."));
  if (!p_.plan) return fail(problem("Google Calendar is not available in this version of the engine yet."));
  const planner& plan = *p_.plan;
  auto authorization = plan.calendarToken(action.accountId);
  if (!authorization) return fail(authorization.error());
  auto calendars = plan.calendarResources(stop, *authorization);
  if (!calendars) return fail(calendars.error());
  const std::string zone = request.appContext ? request.appContext->timeZone : "";
  CalendarLookup lookup{action.accountId, *action.start, *action.end, false, 0};
  std::size_t searched = 0;
  // The inner break leaves only the event loop; this flag carries the stop to the calendar loop,
  // so no further calendar is requested.
  bool full = false;
  for (const auto& calendar : *calendars) {
    if (full) break;
    if (!calendar.eventReadable) continue;
    // An empty calendarId means that the readable calendars are searched in turn. These filters
    // run before the count below, so skipped calendars do not use up the limit.
    if (!action.calendarId.empty() && calendar.id != action.calendarId) continue;
    if (const auto& visible = c.calendarContext;
        visible && (visible->accountId != action.accountId || !contains(visible->calendarIds, calendar.id)))
      continue;
    // Tested only once another eligible calendar turns up: ten eligible calendars give a complete
    // lookup, while an eleventh marks it partial.
    if (searched == kLookupCalendars) {
      lookup.partial = true;
      break;
    }
    ++searched;
    calendarEvents found;
    // Google Calendar accepts ordering by startTime only with singleEvents, which also expands
    // recurring events into instances. The field mask has to keep nextPageToken, or the test for
    // further pages below would find nothing.
    std::string url = plan.calendarURL(planner::eventsPath(calendar.id),
                                       {{"timeMin", *action.start},
                                        {"timeMax", *action.end},
                                        {"singleEvents", "true"},
                                        {"orderBy", "startTime"},
                                        {"maxResults", "20"},
                                        {"fields",
                                         "items(id,etag,summary,description,start,end,location,status),"
                                         "nextPageToken"}});
    if (auto got = plan.requestJSON(stop, "GET", url, *authorization, std::nullopt, found); !got)
      return fail(got.error());
    // Only the first page is fetched, so a page token means that events were left out.
    if (!found.nextPageToken.empty()) lookup.partial = true;
    for (const auto& e : found.items) {
      // Cancelled events are skipped before the limit is tested, so they neither take a place nor
      // mark the lookup partial.
      if (e.status == "cancelled") continue;
      // The limit applies to the context's whole event list, including events already there. With
      // 15 present, five more fit and the sixth sets partial. The lookup's own count covers only
      // the events added here.
      if (c.events.size() >= kLookupEvents) {
        lookup.partial = true;
        full = true;
        break;
      }
      c.events.push_back(
          contextEventOf(e, lookupEventId(action.accountId, calendar.id, e.id), action.accountId, calendar.id, zone));
      ++lookup.count;
    }
  }
  // Distinguishes "nothing could be searched" from "searched and found nothing"; the latter still
  // records a lookup, with count 0.
  if (searched == 0) return fail(problem("No readable calendar matched this request."));
  c.calendarLookups.push_back(std::move(lookup));
  return {};
}

Status Actions::checkActionAvailability(std::stop_token stop, ManagedRequest& managed, const AssistantAction& action,
                                        const GenerateRequest&) {
  ManagedContext& c = managed.context;
  const ActionAccount* account = contextAccount(c, action.accountId);
  if (!action.start || !action.end || !account || !account->calendar) return fail(requestInvalid());
  if (auto range = timeRange(*action.start, *action.end, daysSpan(7)); range.error) return fail(*range.error);
  if (!p_.plan) return fail(problem("Google Calendar is not available in this version of the engine yet."));
  const planner& plan = *p_.plan;
  auto authorization = plan.calendarToken(action.accountId);
  if (!authorization) return fail(authorization.error());
  auto calendars = plan.calendarResources(stop, *authorization);
  if (!calendars) return fail(calendars.error());
  std::vector<std::string> asked;
  if (!action.calendarId.empty()) asked.push_back(action.calendarId);
  // With a calendar context, the account must be the visible one and a named calendar must be
  // among the selected ones; if none is named, the whole selection is asked for. Without a
  // context, the list holds the named calendar or stays empty.
  if (const auto& visible = c.calendarContext) {
    if (visible->accountId != action.accountId) return fail(problem("Choose the current calendar account."));
    if (!action.calendarId.empty() && !contains(visible->calendarIds, action.calendarId))
      return fail(problem("Choose one of the selected calendars to check."));
    if (action.calendarId.empty()) asked = visible->calendarIds;
  }
  auto chosen = calendarIDs(asked, *calendars, false);
  if (!chosen) return fail(chosen.error());
  if (chosen->empty()) return fail(problem("No calendars are available to check."));
  FreeBusyRequest body{*action.start, *action.end, {}};
  for (const auto& cal : *chosen) body.items.push_back({cal.id});
  availabilityAnswer answer;
  if (auto got = plan.requestJSON(stop, "POST", plan.calendarURL("/calendar/v3/freeBusy"), *authorization,
                                  json::encode(body), answer);
      !got)
    return fail(got.error());
  Availability result;
  result.accountId = action.accountId;
  result.start = *action.start;
  result.end = *action.end;
  // Counts the calendars asked about, including those that turn out below to have no usable
  // answer.
  result.calendars = static_cast<std::int64_t>(chosen->size());
  for (const auto& cal : *chosen) {
    auto it = answer.calendars.find(cal.id);
    // A calendar that is absent from the answer or reports errors makes the result partial, so its
    // lack of busy times is not taken for free time.
    if (it == answer.calendars.end() || !it->second.errors.empty()) {
      result.partial = true;
      continue;
    }
    for (const auto& interval : it->second.busy) {
      // The limit is shared by the calendars together. The break ends only this calendar's
      // intervals; later calendars are still examined for errors.
      if (result.busy.size() >= kBusyIntervals) {
        result.partial = true;
        break;
      }
      result.busy.push_back(BusyInterval{cal.id, interval.start, interval.end});
    }
  }
  c.availability.push_back(std::move(result));
  // The result has been moved into the context by now, so the partial flag is read from the stored
  // copy. The count is 0 because a free/busy check adds no events.
  c.calendarLookups.push_back(CalendarLookup{action.accountId, *action.start, *action.end,
                                             c.availability.back().partial, 0});
  return {};
}

}  // namespace velmora::assistant
