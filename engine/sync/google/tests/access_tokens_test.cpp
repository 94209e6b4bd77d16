// Access tokens from stored grants against the stand-in token endpoint: the cache and its margin,
// refresh and rotation, grants refused before any call, and what a failed refresh says.
#include <gtest/gtest.h>

#include <thread>

#include "../../syncer/tests/syncer_fixture.hpp"
#include "core/keys/scripted_keychain.hpp"
#include "google_fixture.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/google/token_endpoint.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

// These texts are compared whole, so rewording one in the engine breaks the cases below. The
// failed-refresh table also derives the expected error kind from which constant a row names.
const std::string kRevoked = "Google authorization expired or was revoked. Reconnect the account.";
const std::string kUnreachable =
    "Could not reach Google to renew this account's sign-in. Check your connection; mail syncs again once Google can "
    "be reached.";
const std::string kCalendarUnreachable =
    "Could not reach the provider. Check your connection; refresh before retrying a meeting creation.";
const std::string kReconnect = "Reconnect this Google account to restore its authorization.";
const std::string kUnlock = "Unlock this computer's keyring or reconnect this Google account.";
const std::string kMultiCalendar = "Reconnect Google Calendar to grant permission for multiple calendars.";

class AccessTokens : public ::testing::Test {
 public:
  StoreDir dir;
  Counters counters;
  FakeGoogle google{kClientId, kClientSecret};
  ManualClock clock;
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::unique_ptr<Syncer> syncer;

  // Calls have the product's own limit, so that an answer held up by a busy computer is never
  // taken for a provider out of reach; the one case about that limit shortens it for itself.
  void SetUp() override {
    SyncerConfig config = googleConfig(google, nullptr, &clock);
    // Has to follow googleConfig, which sets a 2 s limit; a default-constructed GoogleSettings
    // supplies the normal one.
    config.google.callLimit = GoogleSettings{}.callLimit;
    syncer = std::make_unique<Syncer>(*dir.store, keychain, counters.callbacks(), false, config);
  }

  // A grant the stand-in honours, written as the sign-in writes it.
  void storeGrant(const std::string& item, const std::string& refreshToken, std::int64_t version = 0,
                  const std::string& clientId = kClientId) {
    google.acceptRefreshToken(refreshToken, kIdentity);
    ASSERT_TRUE(keychain->write(kKeychainService, item,
                                encodeGoogleSecret(googleSecret{{clientId, kClientSecret}, refreshToken, version})));
  }
  std::string stored(const std::string& item) { return keychain->read(kKeychainService, item).value_or("<none>"); }
  // The server thread copies the script under the same lock at the start of each token request, so
  // a change made here applies from the next request on.
  void script(const std::function<void(GoogleScript&)>& change) {
    std::lock_guard lock(google.mu);
    change(google.script);
  }
};

// Walks one token through its life on the manual clock: fetched at 0 s, served from the cache at
// 3588 s with 11 s left, replaced at 3590 s with 9 s left.
TEST_F(AccessTokens, ACachedTokenServesUntilTenSecondsBeforeItsExpiry) {
  storeGrant("acc-one", "rt-stored");
  google.setAccessTokens({"ya29.one", "ya29.two"});
  auto first = syncer->googleAccessToken("acc-one");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "ya29.one");
  {
    std::lock_guard lock(google.mu);
    ASSERT_EQ(google.forms.size(), 1u);
    auto form = google.forms[0];
    EXPECT_EQ(form["grant_type"], "refresh_token");
    EXPECT_EQ(form["refresh_token"], "rt-stored");
    EXPECT_EQ(form["client_id"], kClientId);
    EXPECT_EQ(form["client_secret"], kClientSecret);
  }

  // The answer gave 3599 s: 11 s before the end the token still serves, without the keychain.
  int reads = keychain->reads;
  clock.advance(3599s - 11s);
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.one");
  EXPECT_EQ(google.tokenRequests, 1);
  EXPECT_EQ(keychain->reads, reads);

  clock.advance(2s);  // 9 s left
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.two");
  EXPECT_EQ(google.tokenRequests, 2);
}

// Without expires_in the token counts as lasting 3600 s. After 3589 s there are 11 s left and it
// still serves; after 3591 s there are 9 s left and the second token is fetched.
TEST_F(AccessTokens, AnAnswerWithoutLifetimeIsTrustedForAnHourAtMost) {
  storeGrant("acc-one", "rt-stored");
  script([](GoogleScript& s) { s.omitLifetime = true; });
  google.setAccessTokens({"ya29.one", "ya29.two"});
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.one");
  clock.advance(3600s - 11s);
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.one");
  clock.advance(2s);
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.two");
}

TEST_F(AccessTokens, ARotatedRefreshTokenIsWrittenBackWithEverythingElseKept) {
  storeGrant("calendar:acc-one", "rt-stored", 1);
  // Counted after storeGrant, whose own write would otherwise be mistaken for one made by the
  // refresh.
  int writes = keychain->writes;
  ASSERT_TRUE(syncer->googleAccessToken("calendar:acc-one"));
  EXPECT_EQ(keychain->writes, writes) << "an answer without a new refresh token leaves the grant alone";

  // Passes the 3599 s lifetime of the cached token, so the next call has to go to the token
  // endpoint, which now rotates.
  clock.advance(3600s);
  script([](GoogleScript& s) { s.rotateRefreshToken = true; });
  ASSERT_TRUE(syncer->googleAccessToken("calendar:acc-one"));
  auto renewed = decodeGoogleSecret(stored("calendar:acc-one"));
  ASSERT_TRUE(renewed);
  const std::string rotated = renewed->RefreshToken;
  EXPECT_NE(rotated, "rt-stored");
  // The stored text is compared whole rather than decoded, which pins field names, field order and
  // the scopes version. Losing the version on write-back would make the next use of this calendar
  // grant fail.
  EXPECT_EQ(stored("calendar:acc-one"), R"({"clientId":")" + kClientId + R"(","clientSecret":")" + kClientSecret +
                                            R"(","refreshToken":")" + rotated + R"(","calendarScopesVersion":1})");

  // The next refresh uses the rotated token.
  clock.advance(3600s);
  script([](GoogleScript& s) { s.rotateRefreshToken = false; });
  ASSERT_TRUE(syncer->googleAccessToken("calendar:acc-one"));
  // No token call follows, so the lock can be held to the end of the case.
  std::lock_guard lock(google.mu);
  EXPECT_EQ(google.forms.back()["refresh_token"], rotated);
}

// Each row stores its own item, so nothing cached or written for one row can serve another. The
// "calendar:" prefix of the item decides whether the scopes version is checked: 0 and 2 are
// refused here, while 1 is accepted in the rotation case above.
TEST_F(AccessTokens, UnusableGrantsAreRefusedWithoutCallingGoogle) {
  struct Case {
    const char* what;
    std::string item;
    std::function<void(AccessTokens&)> prepare;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no item", "acc-none", [](AccessTokens&) {}, kUnlock},
      {"locked keychain", "acc-locked",
       [](AccessTokens& t) {
         t.storeGrant("acc-locked", "rt-a");
         t.keychain->failReads = true;
       },
       kUnlock},
      {"not a grant", "acc-text",
       [](AccessTokens& t) { ASSERT_TRUE(t.keychain->write(kKeychainService, "acc-text", "hunter2")); }, kReconnect},
      {"client without Google's suffix", "acc-client",
       [](AccessTokens& t) { t.storeGrant("acc-client", "rt-b", 0, "812345-testclient"); }, kReconnect},
      {"client with a blank", "acc-blank",
       [](AccessTokens& t) { t.storeGrant("acc-blank", "rt-c", 0, "8123 45.apps.googleusercontent.com"); },
       kReconnect},
      {"empty refresh token", "acc-empty", [](AccessTokens& t) { t.storeGrant("acc-empty", ""); }, kReconnect},
      {"calendar grant of the old scopes", "calendar:acc-old",
       [](AccessTokens& t) { t.storeGrant("calendar:acc-old", "rt-d", 0); }, kMultiCalendar},
      {"calendar grant of an unknown version", "calendar:acc-two",
       [](AccessTokens& t) { t.storeGrant("calendar:acc-two", "rt-e", 2); }, kMultiCalendar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(*this);
    auto token = syncer->googleAccessToken(c.item);
    // Reset before the assertions, because the rows after the locked keychain need a working read
    // to reach their own refusal instead of kUnlock.
    keychain->failReads = false;
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), c.text);
    EXPECT_TRUE(token.error().is(kProblem));
  }
  // Checked once after the loop: the count covers all rows together, so a single request from any
  // of them shows up.
  EXPECT_EQ(google.tokenRequests, 0);

  // The old calendar grant's content is a sound mail grant under the plain account id.
  storeGrant("acc-old", "rt-d", 0);
  EXPECT_TRUE(syncer->googleAccessToken("acc-old"));
  EXPECT_EQ(google.tokenRequests, 1);
}

// A refusal tells the user to reconnect, while an unreachable provider leaves the grant good for a
// later try. The 4xx statuses, the redirect and the oversized answer fall in the first group, the
// 5xx statuses in the second.
TEST_F(AccessTokens, AFailedRefreshTellsARefusalFromAProviderOutOfReach) {
  struct Case {
    const char* what;
    std::function<void(GoogleScript&)> script;
    std::string text;
  };
  const std::vector<Case> cases{
      {"invalid_grant", [](GoogleScript& s) { s.tokenStatus = 400; }, kRevoked},
      {"unauthorised client", [](GoogleScript& s) { s.tokenStatus = 401; }, kRevoked},
      {"forbidden", [](GoogleScript& s) { s.tokenStatus = 403; }, kRevoked},
      {"redirect", [](GoogleScript& s) { s.tokenRedirect = true; }, kRevoked},
      {"oversized answer", [](GoogleScript& s) { s.tokenOversized = true; }, kRevoked},
      {"server error", [](GoogleScript& s) { s.tokenStatus = 500; }, kUnreachable},
      {"unavailable", [](GoogleScript& s) { s.tokenStatus = 503; }, kUnreachable},
  };
  storeGrant("acc-one", "rt-stored");
  const std::string grant = stored("acc-one");
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script([&](GoogleScript& s) {
      s = GoogleScript{};
      c.script(s);
    });
    auto token = syncer->googleAccessToken("acc-one");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), c.text);
    // The error kind must agree with the text: kGoogleUnreachable goes with kUnreachable and must
    // be absent from the kRevoked rows.
    EXPECT_EQ(token.error().is(kGoogleUnreachable), c.text == kUnreachable);
    // Nothing was cached or changed: every call tries again.
    EXPECT_EQ(google.tokenRequests, ++requests);
    EXPECT_EQ(stored("acc-one"), grant);
  }
  // With the faults gone the same untouched grant works again, so a failed refresh leaves no
  // lasting mark on the account.
  script([](GoogleScript& s) { s = GoogleScript{}; });
  EXPECT_TRUE(syncer->googleAccessToken("acc-one"));
}

// The call limit is part of the configuration a Syncer is built with, so this case makes a second
// one over the same store and keychain. The answer comes after 1500 ms, five times the 300 ms
// limit, which leaves room for a slow computer.
TEST_F(AccessTokens, AnAnswerSlowerThanTheCallLimitIsAProviderOutOfReach) {
  SyncerConfig config = googleConfig(google, nullptr, &clock);
  config.google.callLimit = 300ms;
  Syncer impatient(*dir.store, keychain, counters.callbacks(), false, config);
  storeGrant("acc-one", "rt-stored");
  const std::string grant = stored("acc-one");
  script([](GoogleScript& s) { s.tokenDelay = 1500ms; });
  auto token = impatient.googleAccessToken("acc-one");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), kUnreachable);
  EXPECT_TRUE(token.error().is(kGoogleUnreachable));
  EXPECT_EQ(stored("acc-one"), grant);
}

TEST_F(AccessTokens, NoAnswerAtAllIsAProviderOutOfReach) {
  SyncerConfig config = googleConfig(google, nullptr, &clock);
  net::testing::ClosedPort closed;
  config.google.endpoints.token = "http://127.0.0.1:" + std::to_string(closed.port()) + "/token";
  Syncer offline(*dir.store, keychain, counters.callbacks(), false, config);
  storeGrant("acc-one", "rt-stored");
  auto token = offline.googleAccessToken("acc-one");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), kUnreachable);
  // The calendar grant keeps the calendar's sentence.
  storeGrant("calendar:acc-one", "rt-stored", 1);
  auto calendar = offline.googleAccessToken("calendar:acc-one");
  ASSERT_FALSE(calendar);
  EXPECT_EQ(calendar.error().text(), kCalendarUnreachable);
  // The two sentences differ but the error kind is the same, so code that reacts to an unreachable
  // Google can test the kind and ignore the wording.
  EXPECT_TRUE(calendar.error().is(kGoogleUnreachable));
}

TEST_F(AccessTokens, ARenewedGrantThatCannotBeSavedIsNotUsed) {
  storeGrant("acc-one", "rt-stored");
  script([](GoogleScript& s) { s.rotateRefreshToken = true; });
  // Set after storeGrant, whose own write has to succeed.
  keychain->failWrites = true;
  auto token = syncer->googleAccessToken("acc-one");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "Could not save renewed Google authorization in this computer's keyring.");
  keychain->failWrites = false;
  EXPECT_TRUE(syncer->googleAccessToken("acc-one"));
  EXPECT_EQ(google.tokenRequests, 2) << "the token whose grant could not be saved was not cached";
}

TEST_F(AccessTokens, ARotatedTokenIsNeverWrittenBackForAGrantRemovedMeanwhile) {
  storeGrant("acc-one", "rt-stored");
  script([](GoogleScript& s) { s.rotateRefreshToken = true; });
  google.onTokenRequest = [this](const std::string&) { (void)keychain->remove(kKeychainService, "acc-one"); };
  auto token = syncer->googleAccessToken("acc-one");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), kUnlock);
  EXPECT_EQ(stored("acc-one"), "<none>");
}

TEST_F(AccessTokens, TwoAccountsNeedingARefreshAreRefreshedOneAfterTheOther) {
  storeGrant("acc-one", "rt-one");
  storeGrant("acc-two", "rt-two");
  // The delay keeps each request inside the handler for 150 ms, so two refreshes running side by
  // side would overlap there and raise the concurrency mark to 2.
  script([](GoogleScript& s) { s.tokenDelay = 150ms; });
  google.setAccessTokens({"ya29.a", "ya29.b"});
  Result<std::string> one, two;
  {
    // Each thread writes its own result, and the closing brace joins both threads before the
    // results are read.
    std::jthread a([&] { one = syncer->googleAccessToken("acc-one"); });
    std::jthread b([&] { two = syncer->googleAccessToken("acc-two"); });
  }
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(google.tokenRequests, 2);
  EXPECT_EQ(google.mostConcurrentTokenRequests, 1);
}

TEST_F(AccessTokens, ARefusedTokenLeavesTheCacheAndOnlyThatOne) {
  storeGrant("acc-one", "rt-stored");
  google.setAccessTokens({"ya29.one", "ya29.two"});
  ASSERT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.one");
  // A refusal naming a token other than the cached one is ignored. It may arrive late, for a token
  // already replaced, and must not throw away the newer one.
  syncer->googleTokenRefused("acc-one", "ya29.older");
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.one");
  syncer->googleTokenRefused("acc-one", "ya29.one");
  EXPECT_EQ(syncer->googleAccessToken("acc-one").value_or(""), "ya29.two");
  // Two requests in total: reporting a refusal makes no call itself, and the next
  // googleAccessToken does the refresh.
  EXPECT_EQ(google.tokenRequests, 2);
}

}  // namespace

namespace {

// Runs the hook once, right after the account's calendar grant was first removed.
class HookedKeychain : public MemoryKeychain {
 public:
  std::function<void()> afterCalendarRemoval;
  Status remove(std::string_view service, std::string_view account) override {
    // The item is removed before the hook runs, so a grant the hook writes survives this call.
    Status removed = MemoryKeychain::remove(service, account);
    // The hook is emptied before it is called, so a further removal of the calendar item, even one
    // made from within the hook, does not run it again.
    if (account.starts_with("calendar:") && afterCalendarRemoval) std::exchange(afterCalendarRemoval, nullptr)();
    return removed;
  }
};

TEST_F(AccessTokens, GrantsDoNotOutliveTheirAccount) {
  auto hooked = std::make_shared<HookedKeychain>();
  Syncer own(*dir.store, hooked, counters.callbacks(), false, googleConfig(google, nullptr, &clock));
  const std::string id = "acc-removed";
  AccountSettings settings;
  settings.authType = "google";
  settings.email = settings.username = kIdentity;
  ASSERT_TRUE(dir.store->CreateAccount(Account{id, kIdentity, kIdentity, "imap", "x", std::nullopt}, settings));
  googleSecret grant{{kClientId, kClientSecret}, "rt-mail", 0};
  ASSERT_TRUE(hooked->write(kKeychainService, id, encodeGoogleSecret(grant)));
  google.acceptRefreshToken("rt-mail", kIdentity);
  // Puts a token in the cache, which the last check needs to show that removal cleared it.
  ASSERT_TRUE(own.googleAccessToken(id));

  // A calendar sign-in finishes while the account is being removed, after its calendar grant
  // was deleted and before its row is gone.
  const std::string lateGrant = encodeGoogleSecret(googleSecret{{kClientId, kClientSecret}, "rt-calendar", 1});
  // The late grant goes straight into the keychain, past storeCalendarGrant, so RemoveAccount has
  // to delete the calendar item a second time for the check below to hold.
  hooked->afterCalendarRemoval = [&] { ASSERT_TRUE(hooked->MemoryKeychain::write(kKeychainService, "calendar:" + id, lateGrant)); };
  ASSERT_TRUE(own.RemoveAccount(id));
  EXPECT_FALSE(hooked->read(kKeychainService, "calendar:" + id)) << "a calendar grant outlived its account";
  EXPECT_FALSE(hooked->read(kKeychainService, id));

  // Afterwards nothing is written for the account, and nothing is served from the cache.
  EXPECT_FALSE(own.storeCalendarGrant(id, googleSecret{{kClientId, kClientSecret}, "rt-x", 1}, GoogleToken{"ya29.x", {}}));
  EXPECT_FALSE(hooked->read(kKeychainService, "calendar:" + id));
  // The clock has not moved since the first fetch, so a token left in the cache would still be
  // within its lifetime and would be returned here.
  auto token = own.googleAccessToken(id);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), kUnlock);
}

}  // namespace
