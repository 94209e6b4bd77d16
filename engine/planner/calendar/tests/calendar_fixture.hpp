/*
 * Builds a complete planner server for each test and takes it down afterwards. A test first
 * arranges calendars, grants or a token error, then uses call, which goes over loopback through
 * the guard and router into the planner. The planner asks the fixture for a token and sends its
 * own requests to the fake API. Token lookups and refusals are recorded under one mutex, so a test
 * can check them later. Parts are created in dependency order, and the server must stop before
 * what it uses is destroyed.
 */
#pragma once
// The engine's route table with the planner in place, behind the guard, on a real loopback
// server; the store is a real encrypted file, the keychain the in-memory one holding calendar
// grants, and Google's Calendar API the fake on loopback. The calendar token is supplied by the
// test, so each test says what the token lookup gives.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events/events.hpp"
#include "core/http/guard.hpp"
#include "core/http/server.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/tests/fake_calendar_api.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/test_client.hpp"
#include "testing/test_store.hpp"

namespace velmora::testing {

// Shared by the guard in SetUp and by call, so requests from the helpers pass the authorization
// check.
inline const std::string kRouteToken = "CALENDARTOKEN2345";

struct Answer {
  int status = 0;
  std::string body;
  // Parsing does not throw: a body that is not JSON gives a discarded value, which error() then
  // treats as having no error text.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

class CalendarFront : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel test runs and the counter separates tests within one run,
    // so no two share a store.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-calendar-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto opened = velmora::testing::openTestStore(dir);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    // Three cases to test against: a Google account with a grant, a Google account without one,
    // and a password account.
    addAccount("acc-gmail", "ann@gmail.example", "google");
    addAccount("acc-nogrant", "bob@gmail.example", "google");
    addAccount("acc-password", "cy@mail.example", "password");
    keychain = std::make_shared<MemoryKeychain>();
    storeGrant("acc-gmail", 1);
    syncer = std::make_unique<Syncer>(*store, keychain, Syncer::Callbacks{}, false);
    api = std::make_unique<FakeCalendarAPI>();
    plan = newPlanner(*syncer, api->base());
    hub = std::make_unique<Events>();
    router = std::make_unique<http::Router>();
    plan->routes(*router);
    server = std::make_unique<http::Server>(
        http::withAuth(http::desktopOrigins(), "Bearer " + kRouteToken, router->handler()));
    // Port 0 lets the system pick a free port, which call reads back. Listening before the thread
    // starts means that early calls already have a port to reach.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->serve(); });
  }

  // close lets serve return, and join must finish before the server is destroyed. The planner goes
  // before the syncer and the syncer before the store, since each was built on the next. The
  // directory is removed last, once the store is closed.
  void TearDown() override {
    server->close();
    serving.join();
    server.reset();
    plan.reset();
    syncer.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }

  void addAccount(const std::string& id, const std::string& email, const std::string& authType) {
    Account a{id, email, email, "imap", "oklch(0.5 0.1 200)", std::nullopt};
    AccountSettings s;
    s.authType = authType;
    s.email = email;
    s.username = email;
    ASSERT_TRUE(store->CreateAccount(a, s));
  }

  void storeGrant(const std::string& accountId, int version) {
    nlohmann::json grant{{"clientId", "client-1.apps.googleusercontent.com"},
                         {"clientSecret", "secret"},
                         {"refreshToken", "refresh-" + accountId}};
    // Version 0 leaves the field out entirely, which gives a grant with no recorded scopes
    // version.
    if (version) grant["calendarScopesVersion"] = version;
    ASSERT_TRUE(keychain->write(kKeychainService, "calendar:" + accountId, grant.dump()));
  }

  // Both callbacks capture the fixture, so the planner must not outlive it. A lookup is recorded
  // even when tokenError makes it fail; otherwise acc-gmail receives tok-acc-gmail.
  std::unique_ptr<planner> newPlanner(Syncer& sy, const std::string& base) {
    web::ClientOptions options = planner::clientOptions();
    options.timeout = std::chrono::seconds(10);
    return std::make_unique<planner>(*store, sy, web::Client(options), [this](const std::string& accountId) {
      std::lock_guard lock(tokenMu);
      lookups.push_back(accountId);
      if (tokenError) return Result<std::string>(fail(*tokenError));
      return Result<std::string>("tok-" + accountId);
    }, base, [this](const std::string& accountId, const std::string& token) {
      std::lock_guard lock(tokenMu);
      refusals.push_back(accountId + " " + token);
    });
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto a = testclient::call(server->port(), method, target, kRouteToken, body);
    return {a.status, a.body};
  }
  Answer call(const std::string& method, const std::string& target, const nlohmann::json& body) {
    return call(method, target, body.dump());
  }

  // A listed calendar in Google's form.
  void calendar(const std::string& id, const std::string& role, const std::string& bg = "#9fe1e7",
                bool primary = false) {
    api->addCalendar({{"id", id},
                      {"summary", "Calendar " + id},
                      {"accessRole", role},
                      {"primary", primary},
                      {"backgroundColor", bg},
                      {"foregroundColor", "#000000"},
                      {"kind", "calendar#calendarListEntry"}});
  }
  // Entry 11 holds values that are not a hash and six hex digits, for testing how bad colours are
  // handled. As text, "10" sorts before "2", so the ids also tell text order from numeric order.
  void palette() {
    api->setPalette({{"1", {{"background", "#a4bdfc"}, {"foreground", "#1d1d1d"}}},
                     {"2", {{"background", "#7ae7bf"}, {"foreground", "#1d1d1d"}}},
                     {"10", {{"background", "#51b749"}, {"foreground", "#1d1d1d"}}},
                     {"11", {{"background", "red"}, {"foreground", "#FFF"}}}});
  }

  static inline std::atomic<int> counter{0};
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<MemoryKeychain> keychain;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<FakeCalendarAPI> api;
  std::unique_ptr<planner> plan;
  std::unique_ptr<Events> hub;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  // Guards the three fields below, which the callbacks use while the server runs on another
  // thread.
  std::mutex tokenMu;
  // When set, token lookups fail with this error; when empty, they succeed.
  std::optional<Error> tokenError;
  std::vector<std::string> lookups;
  std::vector<std::string> refusals;  // "account token" for each token Google refused
};

}  // namespace velmora::testing
