/*
 * Checks how the router picks a route, decodes what it takes from the URL and refuses what it
 * cannot serve. table() holds overlapping patterns whose handlers mostly answer with their own
 * name, so the body tells which route won and with which parameters. Most tests call
 * serveInProcess and need no socket; the last one puts the same table behind a server, where HEAD
 * loses its body and encoded slashes must survive.
 */
#include <gtest/gtest.h>

#include "core/http/respond.hpp"
#include "core/http/router.hpp"
#include "core/http/tests/test_client.hpp"

namespace velmora::http {
namespace {

// Each route answers with its own name and the parameters it received.
Handler named(std::string name) {
  // The name is captured by copy because the parameter is gone by the time a request arrives.
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    plainText(w, 200, out);
  };
}

Router table() {
  Router r;
  // Entered before /threads/search and still expected to lose to it, so the order of registration
  // must not decide.
  r.handle("GET", "/threads/{id}", named("thread"));
  r.handle("GET", "/threads/search", named("search"));
  r.handle("POST", "/threads/{id}/move", named("move"));
  // /a/b/c fits this pattern and the next one; /a/b/{y}, whose literal segment stands further
  // left, has to win.
  r.handle("GET", "/a/{x}/c", named("a-x-c"));
  r.handle("GET", "/a/b/{y}", named("a-b-y"));
  r.handle("PUT", "/mcp/settings", named("put-settings"));
  r.handle("GET", "/mcp/settings", named("get-settings"));
  r.handle("HEAD", "/only-head", named("only-head"));
  r.handle("GET", "/q", [](ResponseWriter& w, Request& r) {
    plainText(w, 200, r.query("a") + "|" + r.query("b") + "|" + r.query("c") + "|" + r.query("missing") + "|" +
                          (r.hasQuery("e") ? "e" : "-") + "|" + r.query("bad") + "|" + r.query("k y"));
  });
  return r;
}

// A path is split before it is decoded, so a%2Fb fills one segment and arrives as a/b. An empty
// segment does not fill {id}, hence the 404 for /threads/. A known path with the wrong method
// gives 405, and Allow lists the methods in alphabetical order, with HEAD added where GET exists
// but not the other way round.
TEST(Router, PicksTheMostSpecificRouteAndDecodesParameters) {
  Router r = table();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;
  } cases[] = {
      {"GET", "/threads/acc-1", 200, "thread id=acc-1\n", ""},
      {"GET", "/threads/search", 200, "search\n", ""},
      {"GET", "/threads/acc-1%2Facc-1%2F%3Cm%40x%3E", 200, "thread id=acc-1/acc-1/<m@x>\n", ""},
      {"GET", "/threads/acc-1/INBOX", 404, "404 page not found\n", ""},
      {"GET", "/threads/", 404, "404 page not found\n", ""},
      {"GET", "/threads", 404, "404 page not found\n", ""},
      {"GET", "/nothing/here", 404, "404 page not found\n", ""},
      {"POST", "/threads/a%2Fb/move", 200, "move id=a/b\n", ""},
      {"GET", "/threads/a%2Fb/move", 405, "Method Not Allowed\n", "POST"},
      {"DELETE", "/threads/x", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/mcp/settings", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"GET", "/a/b/c", 200, "a-b-y y=c\n", ""},
      {"GET", "/a/z/c", 200, "a-x-c x=z\n", ""},
      {"HEAD", "/threads/x", 200, "thread id=x\n", ""},
      {"HEAD", "/only-head", 200, "only-head\n", ""},
      {"GET", "/only-head", 405, "Method Not Allowed\n", "HEAD"},
      {"GET", "/threads/%zz", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = r.serveInProcess(c.method, c.target, "");
    EXPECT_EQ(a.status, c.status);
    // In process a HEAD answer still carries its body; on a real connection the last test expects
    // none.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.headers.get("Allow"), c.allow);
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(Router, ParametersThatAreNotUtf8NeverReachTheHandler) {
  Router r = table();
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/threads/caf%C3%A9", 200, "thread id=caf\xC3\xA9\n"},
      {"/threads/%F0%9F%93%AC", 200, "thread id=\xF0\x9F\x93\xAC\n"},
      {"/threads/%FF%FE", 400, "{\"error\":\"invalid request\"}\n"},
      {"/threads/ok%C3", 400, "{\"error\":\"invalid request\"}\n"},          // cut short
      {"/threads/%C0%AF", 400, "{\"error\":\"invalid request\"}\n"},         // overlong "/"
      {"/threads/%ED%A0%80", 400, "{\"error\":\"invalid request\"}\n"},      // a lone surrogate
      {"/a/%80/c", 400, "{\"error\":\"invalid request\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = r.serveInProcess("GET", c.target, "");
    EXPECT_EQ(a.status, c.status);
    // A handler made by named() would echo the parameter, so the error body also proves that it
    // did not run. The escapes themselves are well formed; it is the decoded bytes that fail.
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(Router, QueryTakesFirstValuesWithPlusAsBlank) {
  auto a = table().serveInProcess("GET", "/q?a=1&a=2&b=x+y%21&c=%2B&e&bad=%zz&bad=ok&k+y=v", "");
  // a gives its first value, + turns into a blank while %2B stays a plus, and e counts as present
  // without "=". bad=%zz cannot be decoded and is skipped, so bad=ok is the first value left. The
  // name k+y is decoded as well.
  EXPECT_EQ(a.body, "1|x y!|+||e|ok|v\n");
}

TEST(Router, RepeatedQueryParametersGiveEveryValueInOrder) {
  Request r;
  r.rawQuery = "id=a&x=1&id=b%2Fc&id=&bad=%zz&id=d+e&ID=no";
  // A value that cannot be decoded is left out, an empty one is kept, and names are compared with
  // case, so ID=no is missing.
  EXPECT_EQ(r.queryValues("id"), (std::vector<std::string>{"a", "b/c", "", "d e"}));
  EXPECT_TRUE(r.queryValues("missing").empty());
}

TEST(Router, InProcessAnswersCarryStatusHeadersAndBody) {
  Router r;
  std::stop_source stop;
  r.handle("POST", "/calendar/events", [](ResponseWriter& w, Request& req) {
    w.header().set("X-Seen", req.body);
    w.writeHeader(201);
    w.write(req.stop.stop_requested() ? "stopped" : "running");
    EXPECT_FALSE(w.canFlush());
  });
  auto a = r.serveInProcess("POST", "/calendar/events", "{\"a\":1}", stop.get_token());
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.headers.get("X-Seen"), "{\"a\":1}");
  EXPECT_EQ(a.body, "running");
  // A stop_source cannot be reset, so the call that expects "running" has to come before this
  // line.
  stop.request_stop();
  EXPECT_EQ(r.serveInProcess("POST", "/calendar/events", "", stop.get_token()).body, "stopped");
}

TEST(Router, OverARealConnectionHeadHasNoBodyAndEncodedSlashesStay) {
  Router r = table();
  testing::RunningServer server(r.handler());
  auto head = testing::exchange(server.port(), "HEAD", "/threads/x");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // "thread id=x" has 11 characters and plainText adds a newline, which makes 12, the length a GET
  // would send.
  EXPECT_EQ(head->headers.get("Content-Length"), "12");
  EXPECT_EQ(head->body, "");

  // Decoding before the split would turn this into the plain path requested below, which finds no
  // route.
  auto slash = testing::exchange(server.port(), "GET", "/threads/acc%2FINBOX");
  ASSERT_TRUE(slash.has_value());
  EXPECT_EQ(slash->body, "thread id=acc/INBOX\n");
  auto plain = testing::exchange(server.port(), "GET", "/threads/acc/INBOX");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 404);
}

}  // namespace
}  // namespace velmora::http
