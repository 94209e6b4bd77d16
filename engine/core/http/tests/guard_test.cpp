/*
 * Checks the guard that withAuth puts around a route table: which mixes of origin, token and
 * method get through, and which headers the answers carry. The expected order is origin first
 * (403), then preflight (204), then token (401), and only then the routes (404 or 200). The socket
 * tests also watch which connections stay open; the last two tests call the handler in process,
 * where no HTTP parser touches the values first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/http/guard.hpp"
#include "core/http/respond.hpp"
#include "core/http/router.hpp"
#include "core/http/tests/test_client.hpp"

namespace velmora::http {
namespace {

using testing::exchange;
using testing::RunningServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kAuth = "Bearer T0KEN";

Handler guardedRoutes() {
  Router r;
  r.handle("GET", "/ping", [](ResponseWriter& w, Request&) { respondValue(w, std::string("pong")); });
  auto origins = desktopOrigins();
  // auto made a copy of the list, so this entry is known to this handler alone.
  origins.push_back("https://extra.test");
  return withAuth(origins, kAuth, r.handler());
}

TEST(Guard, DesktopOriginIsTheCustomSchemeFormOnly) {
  EXPECT_EQ(desktopOrigins(), (std::vector<std::string>{"velmora://localhost"}));
}

// Some rows fix the order of the checks. A foreign origin without a token gives 403, not 401; an
// unknown path without a token gives 401, not 404, so the answer does not tell which paths exist;
// and a preflight passes on a path that no route knows, so it is answered before routing.
TEST(Guard, AnswersByOriginTokenAndMethod) {
  RunningServer server(guardedRoutes());
  struct Case {
    const char* name;
    std::string method, path;
    Fields headers;
    int status;
    std::string body;     // exact, when not empty
    std::string echoed;   // expected Access-Control-Allow-Origin ("" = absent)
  } cases[] = {
      {"token, no origin", "GET", "/ping", {{"Authorization", kAuth}}, 200, "\"pong\"\n", ""},
      {"custom-scheme origin", "GET", "/ping", {{"Authorization", kAuth}, {"Origin", "velmora://localhost"}}, 200, "", "velmora://localhost"},
      {"http form of the page origin", "GET", "/ping", {{"Authorization", kAuth}, {"Origin", "http://velmora.localhost"}}, 403, "origin not allowed\n", ""},
      {"extra origin", "GET", "/ping", {{"Authorization", kAuth}, {"Origin", "https://extra.test"}}, 200, "", "https://extra.test"},
      {"origin compared with case", "GET", "/ping", {{"Authorization", kAuth}, {"Origin", "HTTP://velmora.localhost"}}, 403, "origin not allowed\n", ""},
      {"foreign origin", "GET", "/ping", {{"Authorization", kAuth}, {"Origin", "https://evil.test"}}, 403, "origin not allowed\n", ""},
      {"foreign origin before token", "GET", "/ping", {{"Origin", "https://evil.test"}}, 403, "origin not allowed\n", ""},
      {"preflight without token", "OPTIONS", "/ping", {}, 204, "", ""},
      {"preflight on unknown path", "OPTIONS", "/no/such/route", {{"Origin", "velmora://localhost"}}, 204, "", "velmora://localhost"},
      {"foreign preflight", "OPTIONS", "/ping", {{"Origin", "https://evil.test"}}, 403, "origin not allowed\n", ""},
      {"no token", "GET", "/ping", {}, 401, "unauthorized\n", ""},
      {"lower-case scheme", "GET", "/ping", {{"Authorization", "bearer T0KEN"}}, 401, "unauthorized\n", ""},
      {"no scheme", "GET", "/ping", {{"Authorization", "T0KEN"}}, 401, "unauthorized\n", ""},
      {"shorter token", "GET", "/ping", {{"Authorization", "Bearer T0KE"}}, 401, "unauthorized\n", ""},
      {"same length, other token", "GET", "/ping", {{"Authorization", "Bearer T0KEM"}}, 401, "unauthorized\n", ""},
      {"unknown path without token", "GET", "/nowhere", {}, 401, "unauthorized\n", ""},
      {"unknown path with token", "GET", "/nowhere", {{"Authorization", kAuth}}, 404, "", ""},
      {"allowed origin refused token", "GET", "/ping", {{"Origin", "velmora://localhost"}}, 401, "unauthorized\n", "velmora://localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = exchange(server.port(), c.method, c.path, {}, c.headers);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a->body, c.body);
    }
    EXPECT_EQ(a->headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(a->headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a->headers.get("Referrer-Policy"), "no-referrer");
    // An empty echoed stands for a missing header, which get() reports as "". An allowed origin is
    // echoed even on a 401, which lets the page read the refusal.
    EXPECT_EQ(a->headers.get("Access-Control-Allow-Origin"), c.echoed);
    // The answer depends on Origin in a way caches must know about only when the origin is echoed.
    EXPECT_EQ(a->headers.get("Vary"), c.echoed.empty() ? "" : "Origin");
    // Only a holder of the token keeps its connection, and only when it is not refused.
    bool tokenHolder = std::find(c.headers.begin(), c.headers.end(), std::pair<std::string, std::string>{"Authorization", kAuth}) != c.headers.end();
    // For example, the 404 with the token leaves the connection open, the 403 with the token
    // closes it, and a 204 preflight closes it because it carried no token.
    EXPECT_EQ(a->headers.get("Connection"), tokenHolder && c.status != 403 ? "" : "close");
    if (c.status == 403 || c.status == 401) {
      EXPECT_EQ(a->headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
    // A browser sends the real request with its Authorization header only if the preflight answer
    // lists that header, so losing it here would lock out the page.
    if (c.method == "OPTIONS" && c.status == 204) {
      EXPECT_EQ(a->headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
      EXPECT_EQ(a->headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE");
      EXPECT_FALSE(a->headers.has("Access-Control-Max-Age"));
      EXPECT_FALSE(a->headers.has("Access-Control-Allow-Credentials"));
      EXPECT_EQ(a->body, "");
    }
  }
}

// Token-less preflights, each on a connection of its own that then stays open, take no slot
// from the real client: the server closes every one of them after its answer.
TEST(Guard, ConnectionsOfPreflightsWithoutTheTokenAreClosed) {
  ServerLimits limits;
  limits.maxConnections = 8;
  RunningServer server(guardedRoutes(), limits);
  std::vector<std::unique_ptr<testing::Client>> held;
  // 40 preflights meet a cap of 8, so connections left open after their answer would soon use up
  // every place. The clients stay in held, which means that a close seen here comes from the
  // server.
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<testing::Client>(server.port()));
    ASSERT_TRUE(held.back()->send(testing::requestText("OPTIONS", "/ping", "", {{"Origin", "velmora://localhost"}})));
    auto a = held.back()->read();
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_EQ(a->status, 204) << i;
    EXPECT_TRUE(held.back()->closedWithin(std::chrono::seconds(2))) << i;
  }
  auto real = exchange(server.port(), "GET", "/ping", {}, {{"Authorization", kAuth}});
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->status, 200);
}

// On the wire a trailing blank is optional white space that the HTTP parser strips; the guard
// itself compares the value it is given byte for byte.
TEST(Guard, ValueWithTrailingBlankIsRefused) {
  auto h = guardedRoutes();
  for (std::string value : {kAuth + " ", " " + kAuth, kAuth + "\t", std::string("Bearer  T0KEN")}) {
    Headers hs;
    hs.set("Authorization", value);
    auto a = serveInProcess(h, "GET", "/ping", "", {}, hs);
    EXPECT_EQ(a.status, 401) << value;
    EXPECT_EQ(a.body, "unauthorized\n");
  }
  // The exact value must pass through the same handler, or the refusals above would prove nothing
  // about blanks.
  Headers good;
  good.set("Authorization", kAuth);
  EXPECT_EQ(serveInProcess(h, "GET", "/ping", "", {}, good).status, 200);
}

TEST(Guard, OversizedBodyIsRefusedInProcessToo) {
  Router r;
  struct Rec {
    std::string to;
    void describe(json::Fields& f) { f("to", to); }
  };
  r.handle("POST", "/echo", [](ResponseWriter& w, Request& req) {
    Rec rec;
    if (!decode(w, req, rec)) return;
    respondValue(w, rec);
  });
  auto h = withAuth({}, kAuth, r.handler());
  // One byte more than the limit, handed over without a socket, so the refusal cannot depend on
  // the server reading a connection. The headers come from a lambda called on the spot because
  // they are filled through set().
  auto a = serveInProcess(h, "POST", "/echo", std::string(kMaxBodyBytes + 1, ' '), {}, [] {
    Headers hs;
    hs.set("Authorization", kAuth);
    return hs;
  }());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invalid request: invalid or oversized JSON request\"}\n");
}

}  // namespace
}  // namespace velmora::http
