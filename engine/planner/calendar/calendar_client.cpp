// The account's calendar authorisation, its calendar list and the event colour palette.
#include <algorithm>
#include <set>

#include "core/store/store.hpp"
#include "planner/planner.hpp"
#include "sync/google/token_endpoint.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

// Turns an account id into an authorization value, and with it loads the account's calendars and
// event colours from Google. calendarToken comes first: the string it returns is passed as the
// authorization to calendarResources and calendarEventColors, which hold no token of their own.
// Replies are read into the small structs here through describe, then converted to the engine's
// records. A failed request or a broken page sequence fails the whole load, so callers do not get
// a partial list.
struct googleCalendarListItem {
  std::string id, summary;
  bool primary = false;
  std::string accessRole, backgroundColor, foregroundColor;
  void describe(json::Fields& f) {
    f("id", id)("summary", summary)("primary", primary)("accessRole", accessRole)("backgroundColor", backgroundColor)(
        "foregroundColor", foregroundColor);
  }
};

struct googleCalendarListPage {
  std::vector<googleCalendarListItem> items;
  std::string nextPageToken;
  void describe(json::Fields& f) { f("items", items)("nextPageToken", nextPageToken); }
};

struct googleColor {
  std::string background, foreground;
  void describe(json::Fields& f) { f("background", background)("foreground", foreground); }
};

struct googleColors {
  std::map<std::string, googleColor> event;
  void describe(json::Fields& f) { f("event", event); }
};

// At 250 entries a page this allows up to 25,000 calendars, and it ends the loop even if each
// reply names a new page.
constexpr int kMostCalendarPages = 100;

// A token lookup that could not reach Google is passed on in the provider's own sentence:
// telling an offline user to reconnect the calendar would send them the wrong way.
bool unreachable(const Error& e) { return e.is(kGoogleUnreachable) || e.is(web::kTransportFailed); }

// Roles are matched exactly. One that is not named here, such as "freeBusyReader", leaves both
// flags false; the calendar stays in the list and can still serve an availability check.
calendarResource resourceOf(const googleCalendarListItem& item) {
  calendarResource c;
  c.id = item.id;
  c.summary = item.summary;
  c.primary = item.primary;
  c.accessRole = item.accessRole;
  c.writable = item.accessRole == "owner" || item.accessRole == "writer" ||
               item.accessRole == "writerWithoutPrivateAccess";
  c.eventReadable = c.writable || item.accessRole == "reader";
  c.backgroundColor = safeGoogleColor(item.backgroundColor);
  c.foregroundColor = safeGoogleColor(item.foregroundColor);
  return c;
}

}  // namespace

Result<std::string> planner::calendarToken(const std::string& accountId) const {
  // Demo mode is refused before the store or the token source is touched.
  if (sy_.demoOnly()) return fail(problem("Demo mode cannot access real calendars."));
  auto settings = store_.AccountSettings(accountId);
  if (!settings || settings->authType != "google") return fail(problem("Select a connected Gmail account."));
  auto token = token_(accountId);
  if (!token) {
    if (unreachable(token.error())) return fail(problem(kProviderUnreachable).also(kGoogleUnreachable));
    return fail(problem("Connect Google Calendar for this inbox first."));
  }
  // The scheme is already included, so callers pass the string on whole as the header value.
  return "Bearer " + *token;
}

void planner::calendarTokenRefused(const std::string& accountId) const {
  // Without a refused_ handler there is nobody to tell, and the token lookup is skipped too.
  if (!refused_) return;
  // The token now at hand is the refused one, unless a newer one replaced it meanwhile; dropping
  // that costs one refresh more, never a refused call.
  if (auto current = token_(accountId)) refused_(accountId, *current);
}

Result<std::vector<calendarResource>> planner::calendarResources(std::stop_token stop,
                                                                  const std::string& authorization) const {
  std::vector<calendarResource> calendars;
  std::set<std::string> seenTokens;
  std::string pageToken;
  for (int page = 0; page < kMostCalendarPages; ++page) {
    Query query{{"maxResults", "250"},
                {"showHidden", "true"},
                {"fields", "items(id,summary,primary,accessRole,backgroundColor,foregroundColor),nextPageToken"}};
    if (page > 0) query.emplace_back("pageToken", pageToken);
    googleCalendarListPage reply;
    if (auto got = requestJSON(stop, "GET", calendarURL("/calendar/v3/users/me/calendarList", query), authorization,
                               std::nullopt, reply);
        !got)
      return fail(got.error());
    // The 1024-byte limit matches the one changeEvent puts on a calendar id; entries outside it
    // are skipped without failing the list.
    for (const auto& item : reply.items)
      if (!item.id.empty() && item.id.size() <= 1024) calendars.push_back(resourceOf(item));
    if (reply.nextPageToken.empty()) return calendars;
    // A token seen before would send the loop round the same pages. With replies naming A, B and
    // then A again, the third page fails the load.
    if (!seenTokens.insert(reply.nextPageToken).second)
      return fail(problem("Google returned an invalid calendar list page sequence."));
    pageToken = reply.nextPageToken;
  }
  // Reached when the hundredth page still names another.
  return fail(problem("Google returned too many calendars to load safely."));
}

Result<EventPalette> planner::calendarEventColors(std::stop_token stop, const std::string& authorization) const {
  googleColors reply;
  if (auto got = requestJSON(stop, "GET", calendarURL("/calendar/v3/colors"), authorization, std::nullopt, reply); !got)
    return fail(got.error());
  EventPalette palette;
  for (const auto& [id, colour] : reply.event) {  // std::map: ids in byte order, so "10" before "2"
    calendarEventColor c{id, "Color " + id, safeGoogleColor(colour.background), safeGoogleColor(colour.foreground)};
    // Copied into the map before the move below empties c; both views of the palette hold the same
    // entries.
    palette.byId[id] = c;
    palette.colors.push_back(std::move(c));
  }
  return palette;
}

}  // namespace velmora
