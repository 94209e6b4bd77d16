// Google sign-in over HTTP through the engine's routes, in process, with the in-memory keychain,
// the stand-in for Google's web endpoints and real mail servers taking XOAUTH2 in Gmail's place.
// The test plays the browser: it opens the authorisation address at the stand-in and calls the
// engine's loopback callback with what Google would redirect to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "../../syncer/tests/syncer_fixture.hpp"
#include "core/events/events.hpp"
#include "core/http/guard.hpp"
#include "core/keys/scripted_keychain.hpp"
#include "core/routes/google_sign_in.hpp"
#include "core/routes/mail_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "testing/test_client.hpp"
#include "google_fixture.hpp"
#include "sync/accounts/account_login.hpp"
#include "core/https_client/https_client.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/google/sign_in.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// build() puts this value into the guard and call() sends it, so both must read the same constant
// for the routes to let the tests in.
const std::string kToken = "SIGNINTOKEN234";
const std::string kFirstAccessToken = "ya29.first";
// This message and the ones below are compared as whole strings, so a change of wording in the
// engine has to be repeated here.
const std::string kIncomplete =
    "Google sign-in could not be completed. Try again or contact the app publisher if it continues.";
const std::string kCanceled = "Google sign-in was canceled or timed out.";
const std::string kNotConnected =
    "Gmail could not be connected. Check IMAP access and whether the account is already added.";
const std::string kReceived =
    "Google sign-in received. You can close this tab and return to Velmora Local while it verifies the connection.";

// One request to the callback server with the Host header a browser would send.
testclient::Answer browserGet(std::uint16_t port, const std::string& target, const std::string& host,
                              const std::string& method = "GET") {
  // Returns an empty Answer when nothing listens on the port, so the caller's status check fails
  // instead of the helper hanging.
  int fd = testclient::connectTo(port);
  if (fd < 0) return {};
  // "Connection: close" is what ends the read loop below: the answer's length is not looked at,
  // only the end of the stream.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  // Reads until the peer closes (0) or the call fails (-1); an answer may arrive in several
  // pieces, each appended to raw.
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return testclient::parse(raw);
}

// A refused connection is taken as the proof of closing. It tries up to 200 times, 10 ms apart, so
// the listener has roughly two seconds to go away after its flow ends.
bool portClosed(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = testclient::connectTo(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Without a '?' the find gives npos, npos + 1 wraps to 0, and the whole text is parsed as a form.
std::map<std::string, std::string> queryOf(const std::string& url) { return parseForm(url.substr(url.find('?') + 1)); }

class SignInTest : public ::testing::Test {
 protected:
  // Started once for all tests, so the token these servers accept carries over from one test to
  // the next until SetUp sets it again.
  static inline std::unique_ptr<GmailStandIns> gmail;
  static void SetUpTestSuite() { gmail = GmailStandIns::start(kFirstAccessToken); }
  static void TearDownTestSuite() { gmail.reset(); }

  // Everything down to the keychain is declared ahead of the engine's parts, so it is destroyed
  // after them; the syncer is built on the store inside dir.
  StoreDir dir;
  Counters counters;
  FakeGoogle google{kClientId, kClientSecret};
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  Events hub;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<GoogleOAuth> oauth;
  UnavailableMailChanges noChanges;  // the routes under test neither flag nor move
  UnavailableAttachmentOpener noOpener;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  void SetUp() override {
    // Ends the test here if the suite's servers did not start; the next line would otherwise go
    // through a null pointer.
    ASSERT_TRUE(gmail);
    // An earlier test may have left the servers accepting another token. Both sides must agree
    // again, or the first login of this test would be refused.
    gmail->acceptOnly(kFirstAccessToken);
    google.setAccessTokens({kFirstAccessToken});
    // Twenty seconds outlasts the roughly 15 seconds finished() polls for, so a flow that hangs
    // shows up as a test failure and not as a timeout of the flow.
    build(20s);
  }
  void TearDown() override { stop(); }

  // The order matters: closing the server lets serve() return so the thread can be joined, and
  // only then do the router, the sign-in object and the syncer go, each before what it was built
  // on. The checks make it harmless to call twice or after a build() that stopped halfway.
  void stop() {
    if (server) server->close();
    if (serving.joinable()) serving.join();
    server.reset();
    router.reset();
    oauth.reset();
    syncer.reset();
  }
  // Puts the engine together from the bottom up: syncer, sign-in, routes, then the guarded server.
  // It expects the members to be empty, which is why rebuild() calls stop() first; assigning to a
  // thread that is still joinable would terminate the process.
  void build(std::chrono::milliseconds flowLimit, bool demo = false, bool configured = true) {
    syncer = std::make_unique<Syncer>(*dir.store, keychain, counters.callbacks(), demo, googleConfig(google, gmail.get()));
    GoogleOAuth::Options options;
    // The client is supplied through a function, so an engine without one is produced by letting
    // checkedGoogleClient judge two empty strings.
    options.client = [configured]() -> Result<googleClient> {
      return configured ? checkedGoogleClient(kClientId, kClientSecret) : checkedGoogleClient("", "");
    };
    options.flowLimit = flowLimit;
    oauth = std::make_unique<GoogleOAuth>(*syncer, options);
    router = std::make_unique<http::Router>();
    registerGoogleRoutes(*router, *oauth);
    registerMailRoutes(*router, *dir.store, *syncer, hub, noChanges, noOpener, {});
    server = std::make_unique<http::Server>(http::withAuth(http::desktopOrigins(), "Bearer " + kToken, router->handler()));
    // Port 0 lets the system pick a free port, which call() later reads from the server. A failure
    // returns before the thread is started.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->serve(); });
  }
  void rebuild(std::chrono::milliseconds flowLimit, bool demo = false, bool configured = true) {
    stop();
    build(flowLimit, demo, configured);
  }

  testclient::Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testclient::call(server->port(), method, target, kToken, body);
  }

  // What a started flow gives the test: the id for the status routes, and the address, port and
  // state that the browser's side needs.
  struct Started {
    std::string id, url;
    std::uint16_t port = 0;
    std::string state;
  };
  // Starts a flow through the route and picks the callback's port and state out of the
  // authorisation address. If the route does not answer 200, the failure is recorded and an empty
  // Started comes back.
  Started start(const std::string& body = "{}") {
    auto a = call("POST", "/oauth/google/start", body);
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    auto j = Json::parse(a.body);
    Started s;
    s.id = j["id"];
    s.url = j["authorizationUrl"];
    auto q = queryOf(s.url);
    s.state = q["state"];
    s.port = static_cast<std::uint16_t>(std::stoi(q["redirect_uri"].substr(std::string("http://127.0.0.1:").size())));
    return s;
  }
  // Consent at the stand-in as `identity`, then the redirect back to the engine.
  testclient::Answer consent(const Started& s, const std::string& identity = kIdentity) {
    auto redirect = google.authorize(s.url, identity);
    EXPECT_EQ(redirect.error, "");
    EXPECT_EQ(redirect.port, s.port);
    return browserGet(s.port, redirect.target, "127.0.0.1:" + std::to_string(s.port));
  }
  Json status(const std::string& id) {
    auto a = call("GET", "/oauth/google/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body) : Json{};
  }
  // Polls up to 600 times, 25 ms apart, until the state is something other than "pending"; success
  // and error both count as finished, so callers compare the result.
  Json finished(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      Json s = status(id);
      if (s.value("state", "") != "pending") return s;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the flow never finished";
    return {};
  }
  // A whole mail sign-in; the new account's id.
  std::string signIn() {
    auto s = start();
    EXPECT_EQ(consent(s).status, 200);
    Json done = finished(s.id);
    EXPECT_EQ(done.value("state", ""), "connected") << done.dump();
    return done.value("accountId", "");
  }
  std::string stored(const std::string& item) { return keychain->read(kKeychainService, item).value_or("<none>"); }
  void script(const std::function<void(GoogleScript&)>& change) {
    std::lock_guard lock(google.mu);
    change(google.script);
  }
  std::size_t accountCount() { return dir.store->Accounts().value_or(std::vector<Account>{}).size(); }
};

// Follows one sign-in from the configuration route to working mail logins and checks what each
// stage leaves behind: the browser page, the token request, the account row, the keychain item and
// the cached token.
TEST_F(SignInTest, AMailSignInEndsConnectedWithTheAccountListedAndSyncing) {
  EXPECT_EQ(Json::parse(call("GET", "/oauth/google/config").body), Json({{"configured", true}}));

  auto s = start();
  auto q = queryOf(s.url);
  EXPECT_EQ(q["scope"], "https://mail.google.com/");
  EXPECT_EQ(q["redirect_uri"], "http://127.0.0.1:" + std::to_string(s.port) + "/");
  EXPECT_EQ(s.id.size(), 26u);
  EXPECT_EQ(s.state.size(), 26u);
  // Before the consent the flow has to be pending, or the later "connected" would not show that
  // the consent caused it.
  EXPECT_EQ(status(s.id), Json({{"state", "pending"}}));

  auto page = consent(s);
  // The page confirms receipt only; the exchange, the profile and the mail logins are judged
  // through finished() further down.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kReceived);
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["content-security-policy"], "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page.headers["content-type"], "text/plain; charset=utf-8");

  Json done = finished(s.id);
  ASSERT_EQ(done.value("state", ""), "connected") << done.dump();
  const std::string id = done["accountId"];
  EXPECT_EQ(done, Json({{"state", "connected"}, {"accountId", id}}));

  // The code went to the token endpoint with the verifier and the client in the form body.
  {
    std::lock_guard lock(google.mu);
    ASSERT_EQ(google.forms.size(), 1u);
    EXPECT_EQ(google.forms[0]["grant_type"], "authorization_code");
    EXPECT_EQ(google.forms[0]["client_secret"], kClientSecret);
    // 43 characters is the shortest verifier PKCE permits, and the length of 32 bytes in base64url
    // without padding.
    EXPECT_EQ(google.forms[0]["code_verifier"].size(), 43u);
  }

  auto accounts = Json::parse(call("GET", "/accounts").body);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["id"], id);
  EXPECT_EQ(accounts[0]["email"], kIdentity);
  EXPECT_EQ(accounts[0]["name"], kIdentity);
  EXPECT_EQ(accounts[0]["provider"], "imap");
  EXPECT_EQ(accounts[0]["sync"]["state"], "importing");

  auto grant = decodeGoogleSecret(stored(id));
  ASSERT_TRUE(grant);
  // The item is compared as exact text, so member names and their order are fixed, and a mail
  // grant must carry no calendarScopesVersion.
  EXPECT_EQ(stored(id), R"({"clientId":")" + kClientId + R"(","clientSecret":")" + kClientSecret +
                            R"(","refreshToken":")" + grant->RefreshToken + R"("})");
  auto settings = dir.store->AccountSettings(id);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->authType, "google");
  EXPECT_EQ(settings->username, kIdentity);
  // The grant lives in the keychain; the settings row in the store must hold no secret.
  EXPECT_EQ(settings->password, "");

  // The exchanged token serves the first logins without another token request, over XOAUTH2.
  auto imap = loginAccountIMAP(*syncer, id);
  ASSERT_TRUE(imap) << imap.error().text();
  (*imap)->close();
  auto smtp = dialAccountSMTP(*syncer, id);
  ASSERT_TRUE(smtp) << smtp.error().text();
  (void)smtp->quit();
  // The one request is the code exchange itself. Both logins above must have used the token it
  // returned.
  EXPECT_EQ(google.tokenRequests, 1);

  EXPECT_TRUE(portClosed(s.port)) << "the callback server lives only as long as its flow";
}

// A calendar sign-in starts from an account that already exists and ends with that account's id.
// Its grant goes under "calendar:" plus the id, leaving the mail item as it was.
TEST_F(SignInTest, ACalendarGrantIsKeptBesideTheMailGrant) {
  const std::string id = signIn();
  ASSERT_FALSE(id.empty());
  const std::string mailGrant = stored(id);

  auto s = start(Json{{"calendarAccountId", id}}.dump());
  // The mail scope is asked for again together with the three calendar scopes, and their order in
  // the string is part of the check.
  EXPECT_EQ(queryOf(s.url)["scope"],
            "https://mail.google.com/ https://www.googleapis.com/auth/calendar.events "
            "https://www.googleapis.com/auth/calendar.events.freebusy "
            "https://www.googleapis.com/auth/calendar.calendarlist.readonly");
  EXPECT_EQ(consent(s).status, 200);
  EXPECT_EQ(finished(s.id), Json({{"state", "connected"}, {"accountId", id}}));

  auto grant = decodeGoogleSecret(stored("calendar:" + id));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->CalendarScopesVersion, 1);
  EXPECT_NE(stored("calendar:" + id).find(R"(,"calendarScopesVersion":1})"), std::string::npos);
  EXPECT_EQ(stored(id), mailGrant);
  // Taken after the calendar exchange, so any further request made by googleAccessToken would show
  // as a difference.
  int requests = google.tokenRequests;
  EXPECT_TRUE(syncer->googleAccessToken("calendar:" + id));
  EXPECT_EQ(google.tokenRequests, requests) << "the exchanged token is cached under the calendar item";
  // The calendar flow extends the account and must not add a second one for the same address.
  EXPECT_EQ(accountCount(), 1u);
}

// Runs three calendar flows against one mail account: the same address in other letters, a
// different address, and the right address with too little granted. Only the first may store a
// grant.
TEST_F(SignInTest, ACalendarGrantMustComeFromTheSameIdentityAndHoldEveryScope) {
  const std::string id = signIn();
  ASSERT_FALSE(id.empty());

  auto other = start(Json{{"calendarAccountId", id}}.dump());
  EXPECT_EQ(consent(other, "BOB@example.com").status, 200);
  EXPECT_EQ(finished(other.id)["state"], "connected") << "the address compares without letter case";
  ASSERT_TRUE(keychain->remove(kKeychainService, "calendar:" + id));

  auto stranger = start(Json{{"calendarAccountId", id}}.dump());
  EXPECT_EQ(consent(stranger, "mallory@example.com").status, 200);
  EXPECT_EQ(finished(stranger.id), Json({{"state", "error"}, {"error", "Choose the same Google account as the selected Gmail inbox."}}));
  EXPECT_EQ(stored("calendar:" + id), "<none>");

  // This scope holds all three calendar scopes but leaves out mail, so the flow must fail although
  // every calendar right was given.
  script([](GoogleScript& g) {
    g.scope =
        "https://www.googleapis.com/auth/calendar.events https://www.googleapis.com/auth/calendar.events.freebusy "
        "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
  });
  auto noMail = start(Json{{"calendarAccountId", id}}.dump());
  EXPECT_EQ(consent(noMail).status, 200);
  EXPECT_EQ(finished(noMail.id), Json({{"state", "error"}, {"error", kIncomplete}}));
  EXPECT_EQ(stored("calendar:" + id), "<none>");
}

// Sends bad requests to one flow first and its genuine redirect afterwards, which also shows that
// a bad request neither ends the flow nor uses up its state.
TEST_F(SignInTest, TheCallbackAnswersEachKindOfRequestExactly) {
  auto s = start();
  auto redirect = google.authorize(s.url, kIdentity);
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  auto q = queryOf("/?" + redirect.target.substr(2));
  // The values were decoded by queryOf and must be encoded again for the hand-built targets: a
  // code such as "4/x" has to travel as "4%2Fx".
  const std::string state = web::urlEncode(s.state), code = web::urlEncode(q["code"]);

  struct Case {
    const char* what;
    std::string target, host;
    int status;
    std::string body;
  };
  const std::string invalid = "Invalid Google sign-in response.\n", missing = "Missing Google authorization code.\n";
  // The order is part of the test. The ten refusals come first, the genuine redirect must still be
  // taken after them, and only then can the repeat get its 409.
  const std::vector<Case> cases{
      {"host named localhost", redirect.target, "localhost:" + std::to_string(s.port), 400, invalid},
      {"host without the port", redirect.target, "127.0.0.1", 400, invalid},
      {"no state", "/?code=" + code, host, 400, invalid},
      {"wrong state", "/?state=AAAAAAAAAAAAAAAAAAAAAAAAAA&code=" + code, host, 400, invalid},
      {"state twice", "/?state=" + state + "&state=" + state + "&code=" + code, host, 400, invalid},
      {"no code", "/?state=" + state, host, 400, missing},
      {"empty code", "/?state=" + state + "&code=", host, 400, missing},
      {"code twice", "/?state=" + state + "&code=" + code + "&code=" + code, host, 400, missing},
      {"code of 4097 bytes", "/?state=" + state + "&code=" + std::string(4097, 'c'), host, 400, missing},
      {"another path", "/other?state=" + state + "&code=" + code, host, 404, "404 page not found\n"},
      {"the flow's code", redirect.target, host, 200, kReceived},
      {"the same again", redirect.target, host, 409, "This sign-in response has already been used.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = browserGet(s.port, c.target, c.host);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 400 || c.status == 409) {
      EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
      EXPECT_EQ(a.headers["cache-control"], "no-store");
    }
  }
  EXPECT_EQ(browserGet(s.port, redirect.target, host, "POST").status, 405);
  // The repeat and the POST arrive after the code was taken, and neither may spoil the sign-in
  // under way.
  EXPECT_EQ(finished(s.id)["state"], "connected");
}

TEST_F(SignInTest, ACodeOfExactly4096BytesIsTakenAndAnUnknownCodeFailsTheExchange) {
  auto s = start();
  auto a = browserGet(s.port, "/?state=" + s.state + "&code=" + std::string(4096, 'c'),
                      "127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(finished(s.id), Json({{"state", "error"}, {"error", kIncomplete}}));
  EXPECT_EQ(accountCount(), 0u);
}

// The request carries both an error and a code. The error must win: the page says the access was
// declined, and no token request is made for the code.
TEST_F(SignInTest, ADeclinedConsentEndsTheFlowEvenWithACode) {
  auto s = start();
  auto a = browserGet(s.port, "/?state=" + s.state + "&error=access_denied&code=4%2Fsomething",
                      "127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "Google access was declined. Return to Velmora Local to try again.");
  EXPECT_EQ(finished(s.id), Json({{"state", "error"}, {"error", kCanceled}}));
  EXPECT_EQ(google.tokenRequests, 0);
  EXPECT_TRUE(portClosed(s.port));
}

TEST_F(SignInTest, CancelledAndTimedOutFlowsEndAsCanceled) {
  auto s = start();
  EXPECT_EQ(call("DELETE", "/oauth/google/" + s.id).status, 204);
  // A cancelled flow stays readable under its id, so the app can still learn how it ended; an id
  // that was never issued gets 404 instead.
  EXPECT_EQ(finished(s.id), Json({{"state", "error"}, {"error", kCanceled}}));
  EXPECT_TRUE(portClosed(s.port));
  // Ending a flow that has ended already changes nothing.
  EXPECT_EQ(call("DELETE", "/oauth/google/" + s.id).status, 204);
  EXPECT_EQ(status(s.id), Json({{"state", "error"}, {"error", kCanceled}}));
  for (const char* method : {"GET", "DELETE"})
    EXPECT_EQ(call(method, std::string("/oauth/google/") + "NOSUCHFLOWAAAAAAAAAAAAAAAA").status, 404) << method;

  // With a limit of 300 ms and no consent given, the next flow can end only by running out of
  // time. It reports the same message as a cancelled one.
  rebuild(300ms);
  auto late = start();
  EXPECT_EQ(finished(late.id), Json({{"state", "error"}, {"error", kCanceled}}));
  EXPECT_TRUE(portClosed(late.port));
  EXPECT_EQ(accountCount(), 0u);
}

// One flow exists at a time. Unlike a cancelled flow, a replaced one is forgotten: its id answers
// 404 to both methods and its callback port closes, while the second flow completes as usual.
TEST_F(SignInTest, ASecondStartEndsTheFirstFlow) {
  auto first = start();
  auto second = start();
  EXPECT_EQ(call("GET", "/oauth/google/" + first.id).status, 404);
  EXPECT_EQ(call("DELETE", "/oauth/google/" + first.id).status, 404);
  EXPECT_TRUE(portClosed(first.port));
  EXPECT_EQ(consent(second).status, 200);
  EXPECT_EQ(finished(second.id)["state"], "connected");
}

TEST_F(SignInTest, StartsThatAreRefused) {
  // An account with default settings does not use Google sign-in, so a calendar grant cannot be
  // attached to it even though its id exists.
  ASSERT_TRUE(dir.store->CreateAccount(Account{"acc-password", "P", "p@example.com", "imap", "x", std::nullopt},
                                       AccountSettings{}));
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"calendar for an unknown account", R"({"calendarAccountId":"acc-nobody"})", 400, "Connect a Gmail account first."},
      {"calendar for a password account", R"({"calendarAccountId":"acc-password"})", 400,
       "Connect a Gmail account first."},
      {"no body", "", 400, ""},
      {"not an object", "[]", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call("POST", "/oauth/google/start", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty error in the table means that only the status is checked for that body.
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(a.body)["error"], c.error);
    }
  }

  // The arguments are the flow limit, demo and configured: here an engine outside demo mode that
  // has no Google client.
  rebuild(20s, false, false);
  EXPECT_EQ(Json::parse(call("GET", "/oauth/google/config").body), Json({{"configured", false}}));
  auto unconfigured = call("POST", "/oauth/google/start", "{}");
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(Json::parse(unconfigured.body)["error"],
            "Google sign-in is unavailable in this build. Contact the app publisher for an updated app.");

  rebuild(20s, true);
  EXPECT_EQ(call("GET", "/oauth/google/config").status, 200);
  // Outside demo mode an empty body is itself a 400. The demo message shows that the mode is
  // reported ahead of any complaint about the body.
  auto demo = call("POST", "/oauth/google/start", "");
  EXPECT_EQ(demo.status, 400);
  EXPECT_EQ(Json::parse(demo.body)["error"], "Demo mode cannot connect real email accounts. Open the desktop app instead.");
}

// Lets the token answer or the profile fall short in one way per round. Whatever the cause, the
// user sees the same message, and neither an account nor a keychain item may remain.
TEST_F(SignInTest, AnExchangeOrProfileThatFallsShortKeepsNothing) {
  struct Case {
    const char* what;
    std::function<void(GoogleScript&)> script;
  };
  const std::vector<Case> cases{
      {"no refresh token", [](GoogleScript& g) { g.omitRefreshToken = true; }},
      {"mail scope missing", [](GoogleScript& g) { g.scope = "openid email"; }},
      {"invalid_grant", [](GoogleScript& g) { g.tokenStatus = 400; }},
      {"redirect", [](GoogleScript& g) { g.tokenRedirect = true; }},
      {"oversized token answer", [](GoogleScript& g) { g.tokenOversized = true; }},
      {"token answer slower than the call limit", [](GoogleScript& g) { g.tokenDelay = 2500ms; }},
      {"address with a display name", [](GoogleScript& g) { g.profileAddress = "Bob <bob@example.com>"; }},
      {"two addresses", [](GoogleScript& g) { g.profileAddress = "bob@example.com, eve@example.com"; }},
      {"address with a line feed", [](GoogleScript& g) { g.profileAddress = "bob@example.com\n"; }},
      {"oversized profile", [](GoogleScript& g) { g.profileOversized = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round begins from a default script, so the shortfall of the previous round does not
    // leak into this one.
    script([&](GoogleScript& g) {
      g = GoogleScript{};
      c.script(g);
    });
    auto s = start();
    EXPECT_EQ(consent(s).status, 200);
    EXPECT_EQ(finished(s.id), Json({{"state", "error"}, {"error", kIncomplete}}));
    EXPECT_EQ(accountCount(), 0u);
    // The keychain lives through all rounds, so a single write in any of them would fail this
    // check from then on.
    EXPECT_EQ(keychain->writes, 0);
  }
}

TEST_F(SignInTest, AnAccountThatCannotBeAddedLeavesNothingBehind) {
  // The servers refuse the token: no item, no row, no job.
  google.setAccessTokens({"ya29.refused"});
  auto refused = start();
  EXPECT_EQ(consent(refused).status, 200);
  EXPECT_EQ(finished(refused.id), Json({{"state", "error"}, {"error", kNotConnected}}));
  EXPECT_EQ(accountCount(), 0u);
  EXPECT_EQ(keychain->writes, 0);
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 0u);

  // The same address again, once it is connected: nothing changes.
  google.setAccessTokens({kFirstAccessToken});
  const std::string id = signIn();
  ASSERT_FALSE(id.empty());
  const std::string grant = stored(id);
  // Counted after the successful sign-in, so that the repeated one can be shown to write nothing,
  // not even the same value again.
  int writes = keychain->writes;
  auto again = start();
  EXPECT_EQ(consent(again).status, 200);
  EXPECT_EQ(finished(again.id), Json({{"state", "error"}, {"error", kNotConnected}}));
  EXPECT_EQ(accountCount(), 1u);
  EXPECT_EQ(keychain->writes, writes);
  EXPECT_EQ(stored(id), grant);
}

TEST_F(SignInTest, AnAddressAddedBeforeInOtherLettersIsNotAddedAgain) {
  // Added earlier by hand, as the user typed it; Google's profile names it in lower case.
  Account typed{"acc-typedbyhand01", "Bob", "Bob@Example.COM", "imap", "#3b82f6", std::nullopt};
  AccountSettings settings;
  settings.name = settings.email = settings.username = typed.email;
  ASSERT_TRUE(dir.store->CreateAccount(typed, settings));
  // Guards the point of the test: if the two spellings were equal, it would no longer show that
  // letter case is ignored.
  ASSERT_NE(typed.email, kIdentity);

  auto again = start();
  EXPECT_EQ(consent(again).status, 200);
  EXPECT_EQ(finished(again.id), Json({{"state", "error"}, {"error", kNotConnected}}));
  EXPECT_EQ(accountCount(), 1u);
  EXPECT_EQ(keychain->writes, 0);
  // The row was put straight into the store, which starts no sync, so a task here could only come
  // from the refused sign-in.
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 0u);
}

// Google revoked the cached token and hands out a new one: every login (IMAP, SMTP, sending, the
// sync session) drops the refused token and logs in again at once with a fresh one.
TEST_F(SignInTest, ATokenTheServersRefuseIsReplacedWithinTheSameLogin) {
  const std::string id = signIn();
  ASSERT_FALSE(id.empty());
  // The new account's own first pass ends before the token is revoked.
  for (int i = 0; i < 400 && syncer->cycles() == 0; ++i) std::this_thread::sleep_for(25ms);
  // If the first pass were still running, it could meet the revoked token itself and make a token
  // request that upsets the counts below.
  ASSERT_GT(syncer->cycles(), 0u);
  int requests = google.tokenRequests;

  gmail->acceptOnly("ya29.second-token");
  google.setAccessTokens({"ya29.second-token"});
  auto imap = loginAccountIMAP(*syncer, id);
  ASSERT_TRUE(imap) << imap.error().text();
  (*imap)->close();
  // Exactly one more request: the cached token is refused, one refresh follows, and the login
  // succeeds with what it brings. The increment also moves the baseline for the SMTP step.
  EXPECT_EQ(google.tokenRequests, ++requests);

  gmail->acceptOnly("ya29.third-token-x");
  google.setAccessTokens({"ya29.third-token-x"});
  auto smtp = dialAccountSMTP(*syncer, id);
  ASSERT_TRUE(smtp) << smtp.error().text();
  (void)smtp->quit();
  EXPECT_EQ(google.tokenRequests, ++requests);

  // The sync session: a new session after the revocation reaches "done" without an error.
  gmail->acceptOnly("ya29.session-token");
  google.setAccessTokens({"ya29.session-token"});
  // A restart forces a new login; a session that is already open would not present its token
  // again.
  syncer->Stop(id);
  syncer->Start(id);
  auto cycles = syncer->cycles();
  for (int i = 0; i < 400 && syncer->cycles() == cycles; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GT(syncer->cycles(), cycles) << "the session did not log in with a fresh token";
  auto p = syncer->Progress(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->error, "");

  // A token refused twice is reported: the second refusal is final.
  gmail->acceptOnly("ya29.nobody-has-this");
  // The servers accept neither of these, so the login cannot succeed however many of them it
  // fetches.
  google.setAccessTokens({"ya29.refused-one", "ya29.refused-two"});
  auto refused = loginAccountIMAP(*syncer, id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(net::kSignInRefused)) << refused.error().text();

  // Sending last: filing its copy goes on in the background.
  const Draft draft{id, "dave@example.net", "", "Hello", "Hi Dave", "", "", ""};
  gmail->acceptOnly("ya29.renewed-token");
  google.setAccessTokens({"ya29.renewed-token"});
  auto sent = syncer->Send(draft);
  ASSERT_TRUE(sent) << sent.error().text();
}

TEST_F(SignInTest, AMailAccountOutOfReachOfGoogleSaysSoInWordsAboutMail) {
  const std::string id = signIn();
  ASSERT_FALSE(id.empty());
  // The cached token is refused and the refresh finds Google unavailable.
  gmail->acceptOnly("ya29.never-issued");
  // readTokenAnswer marks any status from 500 up as Google being unreachable, which is what leads
  // to the message about the connection instead of one asking for a new sign-in.
  script([](GoogleScript& s) { s.tokenStatus = 503; });
  syncer->Stop(id);
  syncer->Start(id);
  std::string error;
  // Waits up to 400 rounds of 25 ms, about ten seconds, and leaves as soon as the session reports
  // an error.
  for (int i = 0; i < 400 && error.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    if (auto p = syncer->Progress(id)) error = p->error;
  }
  EXPECT_EQ(error,
            "Could not reach Google to renew this account's sign-in. Check your connection; mail syncs again once "
            "Google can be reached.");
  script([](GoogleScript& s) { s = GoogleScript{}; });
}

TEST_F(SignInTest, AGoogleAccountMovedOffGmailsServersGetsNoToken) {
  const std::string id = signIn();
  ASSERT_FALSE(id.empty());
  int requests = google.tokenRequests;
  auto settings = dir.store->AccountSettings(id);
  ASSERT_TRUE(settings);
  // Only the settings value decides which servers are Gmail's: the same row under other settings
  // (Google's real servers) is no longer handed a token.
  SyncerConfig config = googleConfig(google, gmail.get());
  config.google.endpoints.imap.port = 993;
  // A second syncer over the same store and keychain: the grant is there to be read, so the
  // refusal can only come from the changed settings.
  Syncer elsewhere(*dir.store, keychain, counters.callbacks(), false, config);
  auto creds = elsewhere.credentials(id);
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().text(),
            "Google authorization can only be used with Gmail's verified servers. Reconnect the account.");
  // The refusal comes before any request to Google, so the grant never leaves the engine.
  EXPECT_EQ(google.tokenRequests, requests);
}

}  // namespace
