// The calendar routes that read: accounts, calendars, events and availability, and the
// disconnect, over HTTP through the engine's route table and guard.
#include "planner/calendar/tests/calendar_fixture.hpp"
#include "sync/google/token_endpoint.hpp"

namespace velmora::testing {
namespace {

using J = nlohmann::json;

// Two paths must give this same sentence: a token lookup that fails offline, and a request to a
// provider address where nothing listens.
const std::string kUnreachable =
    "Could not reach the provider. Check your connection; refresh before retrying a meeting creation.";
// The events and availability routes share this sentence for a missing, unreadable, empty or
// overlong window, so a row that expects it doesn't show which of these checks refused.
const std::string kTimes = "Choose valid start and end times, with the end after the start.";
// Covers an id that is not in the account's list as well as a listed calendar whose role is too
// weak for the request.
const std::string kUnavailable = "Select calendars available to this Google account.";

using CalendarReadRoutes = CalendarFront;

// A palette reply of exactly `size` bytes.
std::string paletteOfSize(std::size_t size) {
  // The filler blanks sit inside the "pad" string, so the reply stays valid JSON at any length and
  // only its size can decide the outcome. `size` must be at least the length of head and tail
  // together; below that the unsigned subtraction wraps round to a huge count.
  std::string head = R"({"event":{"1":{"background":"#a4bdfc","foreground":"#1d1d1d"}},"pad":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// A missing grant and an unusable one must be told apart: acc-nogrant is merely not connected,
// while acc-old and acc-broken have something stored that can't be used and so ask for a
// reconnect.
TEST_F(CalendarReadRoutes, AccountsListsGoogleAccountsWithTheStateOfTheirCalendarGrant) {
  addAccount("acc-old", "dee@gmail.example", "google");
  addAccount("acc-broken", "eve@gmail.example", "google");
  storeGrant("acc-old", 0);
  // Text that is not a grant at all must lead to a reconnect for this one account, and must not
  // fail the whole list.
  ASSERT_TRUE(keychain->write(kKeychainService, "calendar:acc-broken", "not a grant"));
  // This account has a keychain entry, yet it is missing from the expected list: an entry under
  // "calendar:" is not enough to make an account appear.
  ASSERT_TRUE(keychain->write(kKeychainService, "calendar:acc-password", R"({"calendarScopesVersion":1})"));
  auto a = call("GET", "/calendar/accounts");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), J::parse(R"([
    {"id":"acc-gmail","email":"ann@gmail.example","connected":true,"reconnectRequired":false},
    {"id":"acc-nogrant","email":"bob@gmail.example","connected":false,"reconnectRequired":false},
    {"id":"acc-old","email":"dee@gmail.example","connected":false,"reconnectRequired":true},
    {"id":"acc-broken","email":"eve@gmail.example","connected":false,"reconnectRequired":true}
  ])"));
  // The states come from what is stored locally, so listing accounts works without asking Google.
  EXPECT_TRUE(api->requests().empty());
}

// Deleting a grant that isn't there counts as success, because the wanted end state already holds.
// Only an account the store doesn't know gives 404.
TEST_F(CalendarReadRoutes, DisconnectDeletesTheGrantAndAnswersNoContentAlsoWithoutOneButOnlyForAStoredAccount) {
  struct Case {
    const char* account;
    int status;
  } cases[] = {{"acc-gmail", 204}, {"acc-nogrant", 204}, {"acc-not-stored", 404}};
  for (const auto& c : cases) {
    auto a = call("DELETE", std::string("/calendar/") + c.account);
    EXPECT_EQ(a.status, c.status) << c.account << a.body;
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
    }
  }
  // Checked in the keychain as well as through the route, so an answer that merely reports
  // "disconnected" while the grant stays stored would fail.
  EXPECT_FALSE(keychain->read(kKeychainService, "calendar:acc-gmail"));
  EXPECT_EQ(call("GET", "/calendar/accounts").json()[0]["connected"], false);
}

// Runs a real Syncer against a local token endpoint, because the cache under test belongs to the
// path from planner through syncer. Deleting the grant alone would not be enough: a token cached
// for 3600 seconds would go on working after the disconnect.
TEST_F(CalendarReadRoutes, DisconnectAlsoForgetsTheCachedToken) {
  // Atomic because the server's handler raises it while the test thread reads it.
  std::atomic<int> refreshes{0};
  http::Server tokens([&](http::ResponseWriter& w, http::Request&) {
    refreshes++;
    w.header().set("Content-Type", "application/json");
    w.write(R"({"access_token":"at-1","expires_in":3600,"token_type":"Bearer"})");
  });
  // Port 0 lets the system pick a free port, so the endpoint address can only be built after
  // listen has succeeded.
  ASSERT_TRUE(tokens.listen("127.0.0.1:0"));
  std::thread serving([&] { (void)tokens.serve(); });
  SyncerConfig config;
  config.google.endpoints.token = "http://127.0.0.1:" + std::to_string(tokens.port()) + "/token";
  Syncer real(*store, keychain, Syncer::Callbacks{}, false, config);
  // This planner is separate from the one behind call(), so its routes need a router of their own,
  // and the disconnect below goes through that router in process.
  planner withSyncer(*store, real, web::Client(planner::clientOptions()), planner::syncerCalendarToken(real),
                     api->base());
  http::Router routes;
  withSyncer.calendarRoutes(routes);

  EXPECT_EQ(withSyncer.calendarToken("acc-gmail").value_or(""), "Bearer at-1");
  EXPECT_EQ(withSyncer.calendarToken("acc-gmail").value_or(""), "Bearer at-1");
  EXPECT_EQ(refreshes.load(), 1);  // the second came from the cache
  EXPECT_EQ(routes.serveInProcess("DELETE", "/calendar/acc-gmail", "").status, 204);
  // The grant is gone and the cached token must be gone too. The lookup has to fail with the
  // connect sentence, and the count staying at 1 shows that no new token was requested on the way.
  auto after = withSyncer.calendarToken("acc-gmail");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Connect Google Calendar for this inbox first.");
  EXPECT_EQ(refreshes.load(), 1);
  // Closing has to come before the join: serve() runs in that thread, and the join waits until it
  // returns.
  tokens.close();
  serving.join();
}

// Covers the plain success path: one request for the list, then one for the palette, both folded
// into a single answer.
TEST_F(CalendarReadRoutes, CalendarsAnswersTheCalendarsAndPalette) {
  calendar("ann@gmail.example", "owner", "#9FE1E7", true);
  calendar("team", "reader", "#fff");
  palette();
  auto a = call("GET", "/calendar/acc-gmail/calendars");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  ASSERT_EQ(j["calendars"].size(), 2u);
  EXPECT_EQ(j["calendars"][0]["backgroundColor"], "#9FE1E7");
  // "#fff" is left out while "#9FE1E7" passes unchanged: a colour that is not in the six-digit
  // form is dropped, and the calendar itself stays in the answer.
  EXPECT_FALSE(j["calendars"][1].contains("backgroundColor"));
  EXPECT_EQ(j["eventColors"][1]["id"], "10");
  auto seen = api->requests();
  ASSERT_EQ(seen.size(), 2u);  // the list, then the palette
  EXPECT_EQ(seen[0].path, "/calendar/v3/users/me/calendarList");
  // The token handed out for this account must reach Google as a bearer token, so a mix-up between
  // accounts would show here.
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-acc-gmail");
  EXPECT_EQ(seen[1].path, "/calendar/v3/colors");
}

// Each failure ends as status 400, so the sentence is the only thing that tells the cases apart.
// In the "no grant" row the lookup would complain about the keyring, but the answer asks to
// connect the calendar: the missing grant decides, not the lookup's own text. The redirect row
// expects 302 to be reported rather than followed.
TEST_F(CalendarReadRoutes, CalendarsRefusesWithTheSentenceOfWhatWentWrong) {
  struct Case {
    const char* what;
    std::string account;
    // The error the token lookup gives for this row; nullopt lets the lookup succeed.
    std::optional<Error> lookup;
    // Answers the fake API gives in place of its own for a request whose path matches.
    std::vector<ScriptedAnswer> replies;
    std::string text;
  } cases[] = {
      {"password account", "acc-password", std::nullopt, {}, "Select a connected Gmail account."},
      {"no grant", "acc-nogrant", problem("Unlock this computer's keyring or reconnect this Google account."), {},
       "Connect Google Calendar for this inbox first."},
      {"token lookup offline", "acc-gmail", problem(kUnreachable).also(kGoogleUnreachable), {}, kUnreachable},
      {"redirect", "acc-gmail", std::nullopt, {{"calendarList", 302, "", {{"Location", "https://accounts.example/"}}}},
       "Provider returned HTTP 302. Check authorization, API access, or rate limits, then refresh before retrying."},
      {"412 without If-Match", "acc-gmail", std::nullopt, {{"calendarList", 412, "{}", {}}},
       "Provider returned HTTP 412. Check authorization, API access, or rate limits, then refresh before retrying."},
      {"palette unreadable", "acc-gmail", std::nullopt, {{"colors", 200, "{\"event\":[]}", {}}},
       "Provider returned an invalid response."},
      {"palette one byte over 4 MiB", "acc-gmail", std::nullopt, {{"colors", 200, paletteOfSize(4194305), {}}},
       "Provider response exceeded the safe size limit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned for each row, also when it is nullopt, so the error of one row can't leak into the
    // next.
    tokenError = c.lookup;
    // There is no reset between rows, so a scripted answer has to be used up by its own row. The
    // palette rows rely on this: they need calendarList to answer normally again after the 302 and
    // 412 rows.
    for (const auto& r : c.replies) api->script(r);
    auto a = call("GET", "/calendar/" + c.account + "/calendars");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), c.text);
  }
  tokenError.reset();
  // The limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes is read and parsed, and the row above
  // with 4194305 bytes is refused.
  api->script({"colors", 200, paletteOfSize(4194304), {}});
  auto exact = call("GET", "/calendar/acc-gmail/calendars");
  EXPECT_EQ(exact.status, 200) << exact.error();
  EXPECT_EQ(exact.json()["eventColors"][0]["backgroundColor"], "#a4bdfc");
}

// A 401 means the token itself was refused, so it is reported for dropping. A 403 can have other
// causes, and giving up a working token for it would gain nothing.
TEST_F(CalendarReadRoutes, ATokenGoogleRefusesIsDroppedAndOtherFailuresKeepIt) {
  calendar("work", "owner");
  palette();
  // The 403 goes first, so that the list of refusals can be checked while it must still be empty.
  api->script({"colors", 403, "{}"});
  EXPECT_EQ(call("GET", "/calendar/acc-gmail/calendars").status, 400);
  EXPECT_TRUE(refusals.empty());
  api->script({"calendarList", 401, R"({"error":{"code":401}})"});
  auto refused = call("GET", "/calendar/acc-gmail/calendars");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(),
            "Provider returned HTTP 401. Check authorization, API access, or rate limits, then refresh before retrying.");
  // The report names the account and the exact token that was refused, and it is made once for the
  // one 401.
  EXPECT_EQ(refusals, (std::vector<std::string>{"acc-gmail tok-acc-gmail"}));
}

// Both halves use planners of their own, since the demo flag and the provider address are fixed
// when the syncer and the planner are built.
TEST_F(CalendarReadRoutes, DemoModeAndAnUnreachableProviderAnswerTheirSentences) {
  Syncer demo(*store, keychain, Syncer::Callbacks{}, true);
  auto demoPlanner = newPlanner(demo, api->base());
  http::Router privateRouter;
  demoPlanner->calendarRoutes(privateRouter);  // the in-process router the assistant uses
  auto refused = privateRouter.serveInProcess("GET", "/calendar/acc-gmail/calendars", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(J::parse(refused.body)["error"], "Demo mode cannot access real calendars.");

  // Listening and closing again yields a port that nothing serves, so a connection there is
  // refused at once instead of waiting for a timeout. The port has to be read before the close.
  http::Server probe([](http::ResponseWriter&, http::Request&) {});
  ASSERT_TRUE(probe.listen("127.0.0.1:0"));
  std::string closed = "http://127.0.0.1:" + std::to_string(probe.port());
  probe.close();
  auto offline = newPlanner(*syncer, closed);
  http::Router offlineRouter;
  offline->calendarRoutes(offlineRouter);
  auto unreachable = offlineRouter.serveInProcess("GET", "/calendar/acc-gmail/calendars", "");
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_EQ(J::parse(unreachable.body)["error"], kUnreachable);
  // The demo planner was given the fake API's address, so an empty request log shows that demo
  // mode stops before any call goes out.
  EXPECT_TRUE(api->requests().empty());
}

// A timed event as Google would send it. The end is fixed and later than the starts used here, so
// only the start affects the order. The organizer is there to show that the answer leaves it out.
J event(const std::string& id, const std::string& start, const std::string& colorId = "") {
  J e{{"id", id},
      {"summary", "Event " + id},
      {"start", {{"dateTime", start}}},
      {"end", {{"dateTime", "2026-03-20T00:00:00Z"}}},
      {"organizer", {{"email", "x@example.com"}}}};
  if (!colorId.empty()) e["colorId"] = colorId;
  return e;
}

// The values go into the query unescaped, so callers must pass them already percent-encoded: "%2B"
// for a plus sign, "%40" for an at sign. Without ids there is no calendarId parameter, and the
// route picks the calendars itself.
std::string eventsTarget(const std::string& start, const std::string& end, const std::vector<std::string>& ids = {}) {
  std::string t = "/calendar/acc-gmail/events?start=" + start + "&end=" + end;
  for (const auto& id : ids) t += "&calendarId=" + id;
  return t;
}

TEST_F(CalendarReadRoutes, EventsMergesCalendarsByStartKeepingCalendarOrderForTies) {
  calendar("work", "owner", "#111111");
  calendar("home", "reader", "#222222");
  calendar("shared", "freeBusyReader");
  palette();
  api->putEvent("work", event("w1", "2026-03-02T10:00:00Z", "2"));
  api->putEvent("work", event("w2", "2026-03-01T09:00:00Z"));
  api->putEvent("home", event("h1", "2026-03-02T11:00:00+01:00", "99"));  // the same instant as w1
  J allDay{{"id", "h2"}, {"summary", "Trip"}, {"start", {{"date", "2026-03-01"}}}, {"end", {{"date", "2026-03-03"}}}};
  api->putEvent("home", allDay);
  // A start that can't be read as a time. The event must still be answered, and it sorts ahead of
  // those with a valid start.
  J broken{{"id", "h3"}, {"start", {{"dateTime", "soon"}}}, {"end", J::object()}};
  api->putEvent("home", broken);
  // One calendar with further pages is enough for the merged answer to carry a nextPageToken.
  api->setMoreEvents("home");

  auto a = call("GET", eventsTarget("2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  std::vector<std::string> order;
  for (const auto& e : j["items"]) order.push_back(e["id"]);
  // The unreadable start comes first, then the all-day event of 1 March, then 09:00Z on that day.
  // w1 at 10:00Z and h1 at 11:00+01:00 are the same instant, so the calendar order decides, and
  // work is listed before home. Comparing the start texts instead would put h1 after w1 for the
  // wrong reason.
  EXPECT_EQ(order, (std::vector<std::string>{"h3", "h2", "w2", "w1", "h1"}));
  EXPECT_EQ(j["nextPageToken"], "more");
  const J& w1 = j["items"][3];
  EXPECT_EQ(w1["calendarId"], "work");
  EXPECT_EQ(w1["calendarColor"], "#111111");
  EXPECT_EQ(w1["eventColor"], "#7ae7bf");
  EXPECT_EQ(w1["eventForegroundColor"], "#1d1d1d");
  EXPECT_FALSE(w1.contains("organizer"));
  EXPECT_FALSE(j["items"][4].contains("eventColor"));  // "99" is not in the palette
  EXPECT_EQ(j["items"][4]["calendarColor"], "#222222");

  auto lists = api->requestsTo("GET", "/events");
  ASSERT_EQ(lists.size(), 2u);  // the readable calendars only
  EXPECT_EQ(lists[0].path, "/calendar/v3/calendars/work/events");
  // Google gets the window's bounds as the caller wrote them.
  EXPECT_EQ(lists[0].query["timeMin"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(lists[0].query["timeMax"], "2026-03-08T00:00:00Z");
  EXPECT_EQ(lists[0].query["singleEvents"], "true");
  EXPECT_EQ(lists[0].query["orderBy"], "startTime");
  EXPECT_EQ(lists[0].query["maxResults"], "2500");
  EXPECT_EQ(lists[0].query["maxAttendees"], "500");
  EXPECT_EQ(lists[0].query["fields"],
            "items(id,etag,summary,description,start,end,location,status,htmlLink,colorId,hangoutLink,conferenceData,"
            "attendees(email,displayName,optional,resource,additionalGuests,comment,responseStatus),"
            "attendeesOmitted),nextPageToken");

  // Chosen calendars in the order asked; an id with "@" travels escaped both ways.
  calendar("team@group.example", "reader");
  api->putEvent("team@group.example", event("t1", "2026-03-02T10:00:00Z"));
  auto chosen = call("GET", eventsTarget("2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z",
                                         {"team%40group.example", "work"}));
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  order.clear();
  // Kept in a local variable because the loop needs the items to outlive the expression that
  // parses the body.
  auto chosenItems = chosen.json()["items"];
  for (const auto& e : chosenItems) order.push_back(e["id"]);
  // t1 and w1 start at the same instant, and t1 now comes first because its calendar was asked for
  // first, although work stands earlier in the account's list.
  EXPECT_EQ(order, (std::vector<std::string>{"w2", "t1", "w1"}));
  // Only home has more pages, and it was not among the chosen calendars.
  EXPECT_FALSE(chosen.json().contains("nextPageToken"));
}

// The rows come in pairs around each limit. From 1 March to 13 April is 31 + 12 = 43 days, which
// is accepted, and one second more is refused. The start with "%2B01:00" is 23:00Z on 28 February,
// which makes a valid window of 25 hours. "Work" fails because calendar ids are compared with
// their case.
TEST_F(CalendarReadRoutes, EventsRefusesWindowsAndCalendarChoicesOutsideTheLimits) {
  calendar("work", "owner");
  calendar("shared", "freeBusyReader");
  palette();
  // The same id 51 times: the limit counts the ids as given, before any repeats could be merged.
  std::vector<std::string> fiftyOne(51, "work");
  struct Case {
    std::string target;
    int status;
    std::string text;  // empty: success
  } cases[] = {
      {eventsTarget("2026-03-01T00:00:00Z", "2026-04-13T00:00:00Z"), 200, ""},  // exactly 43 days
      {eventsTarget("2026-03-01T00:00:00Z", "2026-04-13T00:00:01Z"), 400, kTimes},
      {eventsTarget("2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z"), 400, kTimes},
      {eventsTarget("2026-03-01", "2026-03-02"), 400, kTimes},
      {"/calendar/acc-gmail/events", 400, kTimes},
      {eventsTarget("2026-03-01T00:00:00%2B01:00", "2026-03-02T00:00:00Z"), 200, ""},
      {eventsTarget("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", fiftyOne), 400,
       "Select at most 50 calendars at a time."},
      {eventsTarget("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", {"nowhere"}), 400, kUnavailable},
      {eventsTarget("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", {"shared"}), 400, kUnavailable},
      {eventsTarget("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", {"Work"}), 400, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.error(), c.text);
    }
  }
  // A window that is refused never reaches Google.
  EXPECT_EQ(api->requestsTo("GET", "/events").size(), 2u);
}

// The work calendar would have answered, but a partial list would look like a complete one, so the
// failure of home replaces the whole answer.
TEST_F(CalendarReadRoutes, EventsFailsWholeWhenOneCalendarFails) {
  calendar("work", "owner");
  calendar("home", "owner");
  palette();
  api->script({"/calendars/home/events", 500, "{}", {}});
  auto a = call("GET", eventsTarget("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(),
            "Provider returned HTTP 500. Check authorization, API access, or rate limits, then refresh before retrying.");
}

// A valid request body for a window of one day, which rows can stretch by passing another end.
J availability(const std::vector<std::string>& calendars, const std::vector<std::string>& guests,
               const std::string& end = "2026-03-02T00:00:00Z") {
  return {{"start", "2026-03-01T00:00:00Z"}, {"end", end}, {"guests", guests}, {"calendarIds", calendars}};
}

// Reading busy times needs less access than reading events: a freeBusyReader calendar is accepted
// here, while the events route refuses it. An address that is both a calendar and a guest is asked
// for once, at its place among the calendars.
TEST_F(CalendarReadRoutes, AvailabilityQueriesCalendarsAndGuestsOnceAndAnswersGoogleBusyTimes) {
  calendar("work", "owner");
  calendar("ann@gmail.example", "freeBusyReader");
  api->setBusy("work", J::array({{{"start", "2026-03-01T09:00:00Z"}, {"end", "2026-03-01T10:00:00Z"}}}));
  auto a = call("POST", "/calendar/acc-gmail/availability",
                availability({"work", "ann@gmail.example"}, {"ann@gmail.example", "bob@example.com"}));
  ASSERT_EQ(a.status, 200) << a.body;
  // Google's per-calendar errors are passed on beside the busy times. An unknown guest therefore
  // doesn't fail the request, and its empty busy list can be told from a free day.
  EXPECT_EQ(a.json(), J::parse(R"({"calendars":{
    "ann@gmail.example":{"busy":[],"errors":[{"reason":"notFound"}]},
    "bob@example.com":{"busy":[],"errors":[{"reason":"notFound"}]},
    "work":{"busy":[{"start":"2026-03-01T09:00:00Z","end":"2026-03-01T10:00:00Z"}],"errors":[]}}})"));
  auto sent = api->requestsTo("POST", "/calendar/v3/freeBusy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), J::parse(R"({"timeMin":"2026-03-01T00:00:00Z","timeMax":"2026-03-02T00:00:00Z",
    "items":[{"id":"work"},{"id":"ann@gmail.example"},{"id":"bob@example.com"}]})"));
}

// With no calendar listed or chosen, the query still has to cover the user's own time, so Google's
// alias "primary" goes in ahead of the guests.
TEST_F(CalendarReadRoutes, AvailabilityOfAnAccountWithoutCalendarsAsksForPrimary) {
  auto a = call("POST", "/calendar/acc-gmail/availability", availability({}, {"bob@example.com"}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(api->requestsTo("POST", "/freeBusy").at(0).json()["items"],
            J::parse(R"([{"id":"primary"},{"id":"bob@example.com"}])"));
}

TEST_F(CalendarReadRoutes, AvailabilityRefusesTooManyItemsBadGuestsAndLongWindows) {
  std::vector<std::string> forty, thirtyNine, eleven, twentyOne;
  for (int i = 0; i < 40; ++i) {
    // The calendars must really exist in the account; otherwise the row with 40 of them could be
    // refused as unavailable instead of as too many.
    calendar("c" + std::to_string(i), "reader");
    forty.push_back("c" + std::to_string(i));
    if (i < 39) thirtyNine.push_back("c" + std::to_string(i));
  }
  for (int i = 0; i < 21; ++i) {
    twentyOne.push_back("g" + std::to_string(i) + "@example.com");
    if (i < 11) eleven.push_back("g" + std::to_string(i) + "@example.com");
  }
  // Calendars and guests share one limit of 50 items: 39 + 11 = 50 passes and 40 + 11 = 51 is
  // refused. Guests also have their own limit of 20. The window may span 7 days here, against 43
  // for events, though both give the same sentence.
  struct Case {
    const char* what;
    J body;
    int status;
    std::string text;
  } cases[] = {
      {"39 calendars and 11 guests", availability(thirtyNine, eleven), 200, ""},
      {"40 calendars and 11 guests", availability(forty, eleven), 400,
       "Select fewer calendars or guests for this availability check."},
      {"21 guests", availability({}, twentyOne), 400, "Invite at most 20 guests. Remove 1 from the guest list."},
      {"a guest with a name", availability({}, {"Bob <bob@example.com>"}), 400,
       "The guest “Bob <bob@example.com>” is not a plain email address. Enter only the address, such as "
       "name@example.com."},
      {"a guest with a leading blank", availability({}, {" bob@example.com"}), 400,
       "The guest “ bob@example.com” is not a plain email address. Enter only the address, such as name@example.com."},
      {"a guest twice in other case", availability({}, {"bob@example.com", "Bob@Example.com"}), 400,
       "The guest “Bob@Example.com” is listed twice. Remove the repeat from the guest list."},
      {"exactly 7 days", availability({}, {}, "2026-03-08T00:00:00Z"), 200, ""},
      {"7 days and a second", availability({}, {}, "2026-03-08T00:00:01Z"), 400, kTimes},
      {"an unknown calendar", availability({"nope"}, {}), 400, kUnavailable},
      {"a member the body does not have", J{{"start", "x"}, {"colour", 1}}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call("POST", "/calendar/acc-gmail/availability", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty text means that only the status is checked, as for the body with an unknown member.
    if (!c.text.empty()) {
      EXPECT_EQ(a.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
