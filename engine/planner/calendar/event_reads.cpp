// Reading an account's calendars, the events of a window, and free/busy availability.
#include <algorithm>
#include <set>

#include "planner/calendar/calendar_operations.hpp"
#include "planner/planner.hpp"

namespace velmora {
namespace {

// Answers the three read requests of an account: its calendars with the colour palette, the events
// of a window, and who is busy when. Checks that need no network come first, then calendarToken,
// whose string authorises the calls that follow, then calendarResources. The two window reads
// narrow that list through calendarIDs before asking Google for events or busy times. The first
// failure ends the operation, so one calendar that cannot be read fails the whole event listing.
struct googleEventPage {
  std::vector<calendarEvent> items;
  std::string nextPageToken;
  void describe(json::Fields& f) { f("items", items)("nextPageToken", nextPageToken); }
};

struct freeBusyItem {
  std::string id;
  void describe(json::Fields& f) { f("id", id); }
};

struct freeBusyRequest {
  std::string timeMin, timeMax;
  std::vector<freeBusyItem> items;
  void describe(json::Fields& f) { f("timeMin", timeMin)("timeMax", timeMax)("items", items); }
};

// Google returns just the members named here: a field added to calendarEvent stays empty until it
// is listed too, and without nextPageToken the "more" marker could not be set.
constexpr const char* kEventFields =
    "items(id,etag,summary,description,start,end,location,status,htmlLink,colorId,hangoutLink,conferenceData,"
    "attendees(email,displayName,optional,resource,additionalGuests,comment,responseStatus),attendeesOmitted),"
    "nextPageToken";

// Counts calendars and guests together, since both become items of one request.
constexpr std::size_t kMostFreeBusyItems = 50;

}  // namespace

Result<calendarResourceList> accountCalendars(const planner& plan, std::stop_token stop, const std::string& accountId) {
  auto auth = plan.calendarToken(accountId);
  if (!auth) return fail(auth.error());
  auto calendars = plan.calendarResources(stop, *auth);
  if (!calendars) return fail(calendars.error());
  auto palette = plan.calendarEventColors(stop, *auth);
  if (!palette) return fail(palette.error());
  return calendarResourceList{std::move(*calendars), std::move(palette->colors)};
}

Result<calendarEvents> listEvents(const planner& plan, std::stop_token stop, const std::string& accountId,
                                  const std::string& start, const std::string& end,
                                  const std::vector<std::string>& calendarIds) {
  // Checked first, so a bad window costs no call to Google. The limit is 43 times 24, or 1032
  // hours, and exactly that passes.
  if (auto range = timeRange(start, end, daysSpan(43)); range.error) return fail(*range.error);
  auto auth = plan.calendarToken(accountId);
  if (!auth) return fail(auth.error());
  auto calendars = plan.calendarResources(stop, *auth);
  if (!calendars) return fail(calendars.error());
  // Passing true limits the choice to calendars whose events can be read; one that shares just its
  // busy times has no events to list.
  auto chosen = calendarIDs(calendarIds, *calendars, true);
  if (!chosen) return fail(chosen.error());
  auto palette = plan.calendarEventColors(stop, *auth);
  if (!palette) return fail(palette.error());

  calendarEvents answer;
  for (const auto& calendar : *chosen) {
    googleEventPage page;
    // Google accepts ordering by start time only with singleEvents on, which also turns a
    // recurring series into its separate occurrences.
    auto url = plan.calendarURL(planner::eventsPath(calendar.id), {{"timeMin", start},
                                                                   {"timeMax", end},
                                                                   {"singleEvents", "true"},
                                                                   {"orderBy", "startTime"},
                                                                   {"maxResults", "2500"},
                                                                   {"maxAttendees", "500"},
                                                                   {"fields", kEventFields}});
    if (auto got = plan.requestJSON(stop, "GET", url, *auth, std::nullopt, page); !got) return fail(got.error());
    for (auto& event : page.items) {
      event.calendarId = calendar.id;
      event.calendarColor = calendar.backgroundColor;
      event.calendarForegroundColor = calendar.foregroundColor;
      // Google's reply is read into the same record, so the engine's own members are emptied
      // before the palette lookup fills them.
      event.eventColor.clear();
      event.eventForegroundColor.clear();
      if (auto colour = palette->byId.find(event.colorId); !event.colorId.empty() && colour != palette->byId.end()) {
        event.eventColor = colour->second.backgroundColor;
        event.eventForegroundColor = colour->second.foregroundColor;
      }
      answer.items.push_back(std::move(event));
    }
    // Only the first page is read: the marker tells the window held more than was loaded.
    if (!page.nextPageToken.empty()) answer.nextPageToken = "more";
  }
  // Items arrive grouped by calendar, and the stable sort keeps that order for equal starts. An
  // all-day event counts as midnight UTC: one on 2024-05-02 comes after a meeting at 01:00+02:00
  // that day (23:00 UTC the day before) but before one at 09:00+02:00. An event without a readable
  // start comes first.
  std::stable_sort(answer.items.begin(), answer.items.end(), [](const calendarEvent& a, const calendarEvent& b) {
    return eventStartTime(a) < eventStartTime(b);
  });
  return answer;
}

Result<availabilityAnswer> checkAvailability(const planner& plan, std::stop_token stop, const std::string& accountId,
                                             const availabilityInput& input) {
  if (auto range = timeRange(input.start, input.end, daysSpan(7)); range.error) return fail(*range.error);
  if (auto guests = guestListProblem(input.guests, 20)) return fail(*guests);
  auto auth = plan.calendarToken(accountId);
  if (!auth) return fail(auth.error());
  auto calendars = plan.calendarResources(stop, *auth);
  if (!calendars) return fail(calendars.error());
  // Passing false also admits calendars that share just their busy times, which is enough here.
  auto chosen = calendarIDs(input.calendarIds, *calendars, false);
  if (!chosen) return fail(chosen.error());
  // The sum is taken before duplicates are removed: 31 calendars and 20 guests make 51 and are
  // refused, even if a guest's address is also a calendar id.
  if (chosen->size() + input.guests.size() > kMostFreeBusyItems)
    return fail(problem("Select fewer calendars or guests for this availability check."));

  freeBusyRequest request{input.start, input.end, {}};
  std::set<std::string> ids;
  for (const auto& calendar : *chosen) request.items.push_back({calendar.id});
  if (chosen->empty()) request.items.push_back({"primary"});  // an account without calendars
  // Seeded with the calendar ids, so a guest whose address is already asked for as a calendar is
  // not sent twice.
  for (const auto& item : request.items) ids.insert(item.id);
  for (const auto& guest : input.guests)
    if (ids.insert(guest).second) request.items.push_back({guest});

  availabilityAnswer answer;
  if (auto got = plan.requestJSON(stop, "POST", plan.calendarURL("/calendar/v3/freeBusy"), *auth,
                                  json::encode(request), answer);
      !got)
    return fail(got.error());
  // A calendar or guest that Google could not look up is reported in its own errors member of the
  // answer, not as a failure of the request.
  return answer;
}

}  // namespace velmora
