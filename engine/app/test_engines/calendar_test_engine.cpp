// A test-only engine for the browser tests of the calendar: the engine's route table behind its
// guard on loopback, over a real encrypted store holding one Google account whose calendar grant
// sits in an in-memory keychain, with the planner pointed at the fake Calendar API running in this
// process. The shipped engine keeps Google's address; nothing here is reachable from it.
//
//   calendar_test_engine DATA_DIR PAGE_ORIGIN
//
// Prints the engine's handshake line {"port", "token", "calendarApi"}; GET /test/calendar-requests
// answers the fake's request log. Ends at the end of standard input.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/routes_with_mcp.hpp"
#include "testing/pending_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "core/events/events.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/tests/fake_calendar_api.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/test_engine.hpp"
#include "testing/test_store.hpp"

using namespace velmora;
using J = nlohmann::json;

namespace {

const std::string kAccount = "acc-calendar01";
const std::string kEmail = "ann@gmail.example";
const std::string kToken = "CALENDARENGINETOKEN234";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return testing::engineFailed("usage: calendar_test_engine DATA_DIR PAGE_ORIGIN");
  auto opened = testing::openTestStore(argv[1]);
  if (!opened) return testing::engineFailed(opened.error().text());
  std::unique_ptr<Store> store = std::move(*opened);

  Account account{kAccount, "Ann", kEmail, "imap", "oklch(0.5 0.1 200)", std::nullopt};
  AccountSettings settings;
  settings.authType = "google";
  settings.email = kEmail;
  settings.username = kEmail;
  if (auto made = store->CreateAccount(account, settings); !made) return testing::engineFailed(made.error().text());

  auto keychain = std::make_shared<MemoryKeychain>();
  J grant{{"clientId", "client-1.apps.googleusercontent.com"},
             {"clientSecret", "secret"},
             {"refreshToken", "refresh-1"},
             {"calendarScopesVersion", 1}};
  if (auto put = keychain->write(kKeychainService, "calendar:" + kAccount, grant.dump()); !put)
    return testing::engineFailed(put.error().text());

  testing::FakeCalendarAPI api;
  api.addCalendar({{"id", kEmail},
                   {"summary", "Ann"},
                   {"accessRole", "owner"},
                   {"primary", true},
                   {"backgroundColor", "#4285f4"},
                   {"foregroundColor", "#ffffff"},
                   {"kind", "calendar#calendarListEntry"}});
  api.setPalette({{"1", {{"background", "#a4bdfc"}, {"foreground", "#1d1d1d"}}}});

  Syncer syncer(*store, keychain, Syncer::Callbacks{}, false);
  web::ClientOptions options = planner::clientOptions();
  options.timeout = std::chrono::seconds(10);
  // The access token is the fake's concern only: it accepts any bearer.
  planner plan(*store, syncer, web::Client(options),
               [](const std::string& accountId) { return Result<std::string>("Bearer tok-" + accountId); },
               api.base());
  Events hub;
  RouteServices services;
  UnavailableMailChanges noChanges;
  UnavailableAttachmentOpener noOpener;
  services.changes = &noChanges;
  services.opener = &noOpener;
  services.standIns = registerPendingRoutes;
  services.plannerRoutes = [&plan](http::Router& r) { plan.routes(r); };
  http::Router router = routesWithMCP(*store, syncer, hub, services);
  router.handle("GET", "/test/calendar-requests", [&api](http::ResponseWriter& w, http::Request&) {
    J log = J::array();
    for (const auto& r : api.requests()) log.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    testing::answerJson(w, log);
  });
  return testing::serveTestEngine(router, argv[2], kToken, {{"calendarApi", api.base()}});
}
