/*
 * Sends requests through the engine's assembled routes and checks rules that hold across the
 * table: which method answers, what a refusal looks like, and which bad input is stopped before a
 * route acts. Most tests loop over routeTable(), so a new route is covered without being named
 * here. Patterns become request paths by filling their parameters with a plain or a deliberately
 * malformed value.
 */
#include <regex>
#include <set>

#include "app/routes_with_mcp.hpp"
#include "testing/pending_routes.hpp"
#include "testing/route_fixture.hpp"

using namespace velmora;

namespace {

// The engine front with the whole table as start-up assembles it, around the same store and fakes.
class EngineFront : public velmora::testing::EngineFront {
 protected:
  void addRoutes(http::Router& r) override {
    RouteServices services;
    // The cast gives the conditional a base pointer to settle on, so that the fake and noChanges
    // can stand in the same expression.
    services.changes = useFakeChanges() ? static_cast<MailChanges*>(&changes) : &noChanges;
    services.opener = &noOpener;
    services.standIns = registerPendingRoutes;
    services.files = fileReader();
    routesWithMCP(r, *store, syncer, *hub, std::move(services));
  }
};

// Each parameter becomes one plain segment: "/a/{b}/c" turns into "/a/x/c". Patterns that differ
// only in parameter names end up as the same path.
std::string concrete(const std::string& pattern) { return std::regex_replace(pattern, std::regex("\\{[^}]+\\}"), "x"); }

}  // namespace

TEST_F(EngineFront, EveryRouteOfTheTableAnswersItsMethodThroughItsHandler) {
  const auto& table = routeTable();
  // A route added or removed fails here until the count is changed with it.
  ASSERT_EQ(table.size(), 61u);
  for (const auto& route : table) {
    if (route.pattern == "/events") continue;  // a stream; see the event stream tests
    auto a = call(route.method, concrete(route.pattern));
    SCOPED_TRACE(route.method + " " + route.pattern);
    // The id x need not exist, so the status may be an error; what matters is that the answer is
    // not a method refusal and comes as JSON.
    EXPECT_NE(a.status, 405);
    // The router's own refusals are plain text; every handler answers JSON.
    EXPECT_EQ(a.headers["content-type"], "application/json");
  }
}

TEST_F(EngineFront, AnotherMethodOnARoutedPathAnswers405WithAllow) {
  // Every method some pattern answers on the concrete path (a literal path may also match a parameter).
  std::map<std::string, std::set<std::string>> methodsByPath;
  // Indexing alone creates an empty set for the path; the loop below fills it, also from patterns
  // whose parameter happens to match a literal path.
  for (const auto& route : routeTable()) methodsByPath[concrete(route.pattern)];
  for (auto& [path, methods] : methodsByPath)
    for (const auto& route : routeTable())
      if (std::regex_match(path, std::regex(std::regex_replace(route.pattern, std::regex("\\{[^}]+\\}"), "[^/]+"))))
        methods.insert(route.method);
  for (const auto& [path, methods] : methodsByPath) {
    std::string other;
    // Takes the first method no pattern serves on this path: where GET and POST are routed, PUT is
    // tried.
    for (const char* m : {"PUT", "PATCH", "DELETE", "POST", "GET"})
      if (!methods.count(m)) {
        other = m;
        break;
      }
    SCOPED_TRACE(other + " " + path);
    auto a = call(other, path);
    EXPECT_EQ(a.status, 405);
    for (const auto& m : methods) EXPECT_NE(a.headers["allow"].find(m), std::string::npos) << a.headers["allow"];
  }
}

TEST_F(EngineFront, RoutesOfLaterFeaturesRefuseWithAServerErrorNeverSuccess) {
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/assistant/proposals"}, {"POST", "/ai/generate"}, {"GET", "/mcp/settings"}, {"POST", "/oauth/google/start"}}) {
    auto a = call(method, target, "{}");
    EXPECT_EQ(a.status, 500) << target;
    EXPECT_NE(a.body.find("not available"), std::string::npos) << a.body;
  }
  auto send = call("POST", "/send", R"({"accountId":"a1","to":"x@example.com"})");
  EXPECT_EQ(send.status, 500);
  EXPECT_NE(send.body.find("not available"), std::string::npos);
}

TEST_F(EngineFront, UnknownPathsAndUnencodedSlashesMatchNoRoute) {
  EXPECT_EQ(call("GET", "/nowhere").status, 404);
  auto slash = call("GET", "/threads/a1/x");
  EXPECT_EQ(slash.status, 404);
  // The 404 must come from the router, whose refusals are plain text, and not from a handler that
  // failed to find a thread.
  EXPECT_NE(slash.headers["content-type"], "application/json");
  EXPECT_EQ(testclient::call(port, "GET", "/threads", "").status, 401);
}

TEST_F(EngineFront, EveryRouteRefusesABodyCutForItsSizeWhetherItReadsOneOrNot) {
  // Members a route would act on, padded past the cap: none of it may be read as an empty body.
  std::string oversized = R"({"expectedVersion":"stale","title":"x","to":"archive","pad":")" +
                          std::string(1100 * 1024, 'x') + "\"}";
  const std::string refusal = "{\"error\":\"invalid request: invalid or oversized JSON request\"}\n";
  for (const auto& route : routeTable()) {
    // GET routes are left out; the others must give the same refusal, including those that take no
    // body.
    if (route.method == "GET") continue;
    SCOPED_TRACE(route.method + " " + route.pattern);
    auto a = call(route.method, concrete(route.pattern), oversized);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, refusal);
  }
}

TEST_F(EngineFront, EveryIdOfThePathThatIsNotUtf8IsRefusedBeforeItsRoute) {
  for (const auto& route : routeTable()) {
    if (route.pattern.find('{') == std::string::npos || route.pattern == "/events") continue;
    // The escapes decode to the bytes FF and FE, which cannot occur in UTF-8, and every parameter
    // of the pattern gets them.
    std::string target = std::regex_replace(route.pattern, std::regex("\\{[^}]+\\}"), "%FF%FE");
    SCOPED_TRACE(route.method + " " + target);
    auto a = call(route.method, target, route.method == "GET" || route.method == "DELETE" ? "" : "{}");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"invalid request\"}\n");
  }
}
