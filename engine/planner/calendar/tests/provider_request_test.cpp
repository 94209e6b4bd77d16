// The Google Calendar client: one request function with fixed failure sentences, the calendar
// authorisation, the paged calendar list and the palette, against the fake API over real HTTP.
#include <sys/socket.h>

#include "planner/calendar/tests/calendar_fixture.hpp"
#include "sync/google/token_endpoint.hpp"
#include "testing/test_support.hpp"

namespace velmora::testing {
namespace {

using J = nlohmann::json;

// A minimal type that requestJSON can decode into and json::encode can write. Members of a reply
// other than name are ignored, which the padded replies below rely on.
struct Probe {
  std::string name;
  void describe(json::Fields& f) { f("name", name); }
};

const std::string kUnreachable =
    "Could not reach the provider. Check your connection; refresh before retrying a meeting creation.";
const std::string kChanged =
    "This event changed in Google Calendar while you were editing it. Refresh and review the latest version before "
    "saving.";
std::string httpText(int status) {
  return "Provider returned HTTP " + std::to_string(status) +
         ". Check authorization, API access, or rate limits, then refresh before retrying.";
}

// A JSON text of exactly `size` bytes that decodes into a Probe named "ok".
std::string paddedReply(std::size_t size) {
  // head is 20 bytes and tail 2, so a size of 4194304 gets 4194282 filler letters. The size must
  // be at least 22, or the unsigned subtraction wraps round to a huge length.
  std::string head = R"({"name":"ok","pad":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A loopback port that refuses every connection, held for the whole test run so that nothing
// else can start listening there.
std::string closedBase() {
  static velmora::net::testing::ClosedPort closed;
  return "http://127.0.0.1:" + std::to_string(closed.port());
}

using ProviderRequest = CalendarFront;

TEST_F(ProviderRequest, SendsAuthorizationAsGivenAndJSONContentTypeWithExtraHeadersLast) {
  api->script({"/probe", 200, R"({"name":"ok","unknown":[1]})", {}});
  Probe out;
  ASSERT_TRUE(plan->requestJSON({}, "GET", api->base() + "/probe?a=b", "Bearer tok", std::nullopt, out));
  EXPECT_EQ(out.name, "ok");
  // Scripted answers come before the fake's own check of the Authorization header. That is why
  // this second request can go without the word Bearer and still get its reply.
  api->script({"/probe", 200, R"({"name":"two"})", {}});
  ASSERT_TRUE(plan->requestJSON({}, "POST", api->base() + "/probe", "lin_api_raw", json::encode(Probe{"sent"}), out,
                                {{"content-type", "application/merge-patch+json"}, {"If-Match", "\"e1\""}}));
  auto seen = api->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].rawQuery, "a=b");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");  // on GET as well
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].headers["authorization"], "lin_api_raw");
  EXPECT_EQ(seen[1].headers["content-type"], "application/merge-patch+json");
  EXPECT_EQ(seen[1].headers["if-match"], "\"e1\"");
  EXPECT_EQ(seen[1].body, R"({"name":"sent"})");
}

// Runs one PATCH per row and compares the whole text. A 412 reads as a changed event only when the
// request carried If-Match; without it the status is reported like other HTTP failures. A 200
// still fails when its body is empty, is not JSON, holds two values or has a name of the wrong
// type. The size limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes decode, 4194305 do not.
TEST_F(ProviderRequest, EveryFailureIsOneFixedSentence) {
  struct Case {
    const char* what;
    ScriptedAnswer reply;
    bool ifMatch;
    std::string text;  // empty: success
  } cases[] = {
      {"redirect not followed", {"/probe", 302, "", {{"Location", "/elsewhere"}}}, false, httpText(302)},
      {"412 without If-Match", {"/probe", 412, "{}", {}}, false, httpText(412)},
      {"412 with If-Match", {"/probe", 412, "{}", {}}, true, kChanged},
      {"server error", {"/probe", 503, R"({"error":{"message":"busy"}})", {}}, false, httpText(503)},
      {"401", {"/probe", 401, "{}", {}}, false, httpText(401)},
      {"not JSON", {"/probe", 200, "<html>", {}}, false, "Provider returned an invalid response."},
      {"empty body", {"/probe", 200, "", {}}, false, "Provider returned an invalid response."},
      {"wrong member type", {"/probe", 200, R"({"name":5})", {}}, false, "Provider returned an invalid response."},
      {"two values", {"/probe", 200, R"({} {})", {}}, false, "Provider returned an invalid response."},
      {"exactly 4 MiB", {"/probe", 200, paddedReply(4194304), {}}, false, ""},
      {"one byte more", {"/probe", 200, paddedReply(4194305), {}}, false,
       "Provider response exceeded the safe size limit."},
      {"204", {"/probe", 204, "", {}}, false, "Provider returned an invalid response."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    api->script(c.reply);
    // Made anew for each row, so the name ok on success can only come from this row's reply.
    Probe out;
    planner::HeaderList extra;
    if (c.ifMatch) extra.emplace_back("If-Match", "\"1\"");
    auto s = plan->requestJSON({}, "PATCH", api->base() + "/probe", "Bearer t", std::nullopt, out, extra);
    if (c.text.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_EQ(out.name, "ok");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.text);
      EXPECT_TRUE(s.error().is(kProblem));
    }
  }
  EXPECT_TRUE(api->requestsTo("GET", "/elsewhere").empty());
}

TEST_F(ProviderRequest, NoReplyAtAllSaysTheProviderCouldNotBeReached) {
  // This planner's base address is a port that refuses connections, so no HTTP status ever comes
  // back.
  auto offline = newPlanner(*syncer, closedBase());
  Probe out;
  auto s = offline->requestJSON({}, "GET", offline->calendarURL("/calendar/v3/colors"), "Bearer t", std::nullopt, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kUnreachable);

  std::stop_source gone;
  gone.request_stop();  // the HTTP caller went away
  // The fake is up this time, but the stop was requested before the call, and a cancelled call
  // reads the same as an unreachable provider.
  s = plan->requestJSON(gone.get_token(), "GET", api->base() + "/probe", "Bearer t", std::nullopt, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kUnreachable);
}

// Sorts failed lookups into two groups. A missing or revoked grant asks the user to connect the
// calendar, whereas an error marked kGoogleUnreachable or kTransportFailed becomes the
// could-not-be-reached sentence, so that an outage does not send the user off to reconnect. An
// account that is unknown or uses a password is turned down with a sentence of its own.
TEST_F(ProviderRequest, CalendarTokenNamesWhatIsMissingAndPassesBeingOfflineThrough) {
  struct Case {
    const char* what;
    std::string account;
    std::optional<Error> lookup;
    std::string result;  // "Bearer ..." or the error text
  } cases[] = {
      {"connected", "acc-gmail", std::nullopt, "Bearer tok-acc-gmail"},
      {"password account", "acc-password", std::nullopt, "Select a connected Gmail account."},
      {"unknown account", "acc-nobody", std::nullopt, "Select a connected Gmail account."},
      {"no grant", "acc-nogrant", problem("Unlock this computer's keyring or reconnect this Google account."),
       "Connect Google Calendar for this inbox first."},
      {"revoked", "acc-gmail", problem("Google authorization expired or was revoked. Reconnect the account."),
       "Connect Google Calendar for this inbox first."},
      {"offline", "acc-gmail", problem(kUnreachable).also(kGoogleUnreachable), kUnreachable},
      {"transport failure", "acc-gmail", Error::of(web::kTransportFailed).wrap("connection refused"), kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned in each round, also when empty, so one row's failure does not carry over to the
    // next.
    tokenError = c.lookup;
    auto token = plan->calendarToken(c.account);
    EXPECT_EQ(token ? *token : token.error().text(), c.result);
    if (!token) {
      EXPECT_TRUE(token.error().is(kProblem));
    }
  }

  // The last argument turns on demo mode, where calendarToken refuses even the account that worked
  // above.
  Syncer demo(*store, keychain, Syncer::Callbacks{}, true);
  auto demoPlanner = newPlanner(demo, api->base());
  tokenError.reset();
  // Cleared so that the empty list at the end shows that the refusal came before a token lookup.
  lookups.clear();
  auto refused = demoPlanner->calendarToken("acc-gmail");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Demo mode cannot access real calendars.");
  EXPECT_TRUE(lookups.empty());
}

TEST_F(ProviderRequest, WithTheSyncersTokensBeingOfflineIsNotTakenForARevokedGrant) {
  // The syncer's own token lookup, refreshing at a token endpoint that is down or refuses.
  http::Server refusing([](http::ResponseWriter& w, http::Request&) {
    // An OAuth token endpoint answers a refused refresh token in this way: status 400 with the
    // error invalid_grant.
    w.header().set("Content-Type", "application/json");
    w.writeHeader(400);
    w.write(R"({"error":"invalid_grant"})");
  });
  ASSERT_TRUE(refusing.listen("127.0.0.1:0"));
  std::thread serving([&] { (void)refusing.serve(); });
  struct Case {
    const char* what;
    std::string tokenEndpoint;
    std::string text;
  } cases[] = {
      {"token endpoint unreachable", closedBase() + "/token", kUnreachable},
      {"grant refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/token",
       "Connect Google Calendar for this inbox first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The endpoint is part of the configuration handed to the Syncer's constructor, so each row
    // needs a Syncer of its own, and the planner's token function is made from that same one.
    SyncerConfig config;
    config.google.endpoints.token = c.tokenEndpoint;
    config.google.callLimit = std::chrono::seconds(5);
    Syncer real(*store, keychain, Syncer::Callbacks{}, false, config);
    planner withSyncer(*store, real, web::Client(planner::clientOptions()), planner::syncerCalendarToken(real),
                       api->base());
    auto token = withSyncer.calendarToken("acc-gmail");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), c.text);
  }
  refusing.close();
  serving.join();
  // Both failures arise while getting the token, so the calendar API sees no request.
  EXPECT_TRUE(api->requests().empty());
}

// Eight calendars at three a page make three requests, and six come back: the two added directly
// are dropped, one for its empty id and one for an id of 1025 characters. The colour #ABCDEF is
// kept, while #fff and blue are left out of the result. The roles owner, writer and
// writerWithoutPrivateAccess are writable, reader can only read events, and freeBusyReader and
// none can do neither.
TEST_F(ProviderRequest, CalendarListIsReadPageByPageWithRolesAndSafeColours) {
  api->setCalendarsPerPage(3);
  calendar("owner@example.com", "owner", "#ABCDEF", true);
  calendar("writer", "writer", "#fff");
  calendar("restricted", "writerWithoutPrivateAccess", "blue");
  calendar("reader", "reader");
  calendar("busy", "freeBusyReader");
  calendar("odd", "none");
  api->addCalendar({{"id", ""}, {"summary", "no id"}, {"accessRole", "owner"}});
  api->addCalendar({{"id", std::string(1025, 'x')}, {"accessRole", "owner"}});
  auto calendars = plan->calendarResources({}, "Bearer t");
  ASSERT_TRUE(calendars) << calendars.error().text();
  // Both sides are parsed, so the order of members does not matter, but the order of the calendars
  // does.
  EXPECT_EQ(J::parse(json::encode(*calendars).text), J::parse(R"([
    {"id":"owner@example.com","summary":"Calendar owner@example.com","primary":true,"accessRole":"owner","writable":true,"eventReadable":true,"backgroundColor":"#ABCDEF","foregroundColor":"#000000"},
    {"id":"writer","summary":"Calendar writer","primary":false,"accessRole":"writer","writable":true,"eventReadable":true,"foregroundColor":"#000000"},
    {"id":"restricted","summary":"Calendar restricted","primary":false,"accessRole":"writerWithoutPrivateAccess","writable":true,"eventReadable":true,"foregroundColor":"#000000"},
    {"id":"reader","summary":"Calendar reader","primary":false,"accessRole":"reader","writable":false,"eventReadable":true,"backgroundColor":"#9fe1e7","foregroundColor":"#000000"},
    {"id":"busy","summary":"Calendar busy","primary":false,"accessRole":"freeBusyReader","writable":false,"eventReadable":false,"backgroundColor":"#9fe1e7","foregroundColor":"#000000"},
    {"id":"odd","summary":"Calendar odd","primary":false,"accessRole":"none","writable":false,"eventReadable":false,"backgroundColor":"#9fe1e7","foregroundColor":"#000000"}
  ])"));
  auto pages = api->requestsTo("GET", "/calendar/v3/users/me/calendarList");
  ASSERT_EQ(pages.size(), 3u);
  // Comparing the whole map also shows that the first request has no pageToken. The fake ignores
  // maxResults and uses the page size set above.
  EXPECT_EQ(pages[0].query, (std::map<std::string, std::string>{
                                {"maxResults", "250"},
                                {"showHidden", "true"},
                                {"fields", "items(id,summary,primary,accessRole,backgroundColor,foregroundColor),"
                                           "nextPageToken"}}));
  EXPECT_EQ(pages[1].query["pageToken"], "page-1");
  EXPECT_EQ(pages[2].query["pageToken"], "page-2");
}

TEST_F(ProviderRequest, CalendarListStopsOnARepeatedTokenAndAfterAHundredPages) {
  calendar("a", "owner");
  api->setPaging(FakeCalendarAPI::Paging::RepeatedToken);
  // The first reply names the token "again", the reply to the request carrying it names the same
  // one, and reading stops after 2 requests.
  auto repeated = plan->calendarResources({}, "Bearer t");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "Google returned an invalid calendar list page sequence.");
  EXPECT_EQ(api->requests().size(), 2u);

  // The request log is not cleared in between, so 102 is the 2 from before plus 100 pages. The
  // endless tokens all differ, so the repeat check cannot end the reading.
  api->setPaging(FakeCalendarAPI::Paging::Endless);
  auto endless = plan->calendarResources({}, "Bearer t");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "Google returned too many calendars to load safely.");
  EXPECT_EQ(api->requests().size(), 102u);
}

TEST_F(ProviderRequest, PaletteIsSortedByIdAsTextWithSafeColours) {
  palette();
  auto colours = plan->calendarEventColors({}, "Bearer t");
  ASSERT_TRUE(colours) << colours.error().text();
  // Ids sort as text, so 10 and 11 come before 2. Color 11 stays in the list although both of its
  // colours are empty.
  EXPECT_EQ(J::parse(json::encode(colours->colors).text), J::parse(R"([
    {"id":"1","name":"Color 1","backgroundColor":"#a4bdfc","foregroundColor":"#1d1d1d"},
    {"id":"10","name":"Color 10","backgroundColor":"#51b749","foregroundColor":"#1d1d1d"},
    {"id":"11","name":"Color 11","backgroundColor":"","foregroundColor":""},
    {"id":"2","name":"Color 2","backgroundColor":"#7ae7bf","foregroundColor":"#1d1d1d"}
  ])"));
  EXPECT_EQ(colours->byId.at("2").backgroundColor, "#7ae7bf");
  EXPECT_EQ(api->requests().at(0).path, "/calendar/v3/colors");
}

}  // namespace
}  // namespace velmora::testing
