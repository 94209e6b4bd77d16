/*
 * Checks how JSON requests are read and how answers are written, mostly over a real socket.
 * routes() builds one guarded handler, the tests that use it each start a server on it, and their
 * tables pair a request with the status and bytes it has to give. Bodies are compared byte for
 * byte, so member order, escapes and the closing newline all count. The last test leaves HTTP
 * aside and feeds readBounded from a scripted reader.
 */
#include <gtest/gtest.h>

#include "core/http/guard.hpp"
#include "core/http/respond.hpp"
#include "core/http/router.hpp"
#include "core/http/tests/test_client.hpp"

namespace velmora::http {
namespace {

using testing::exchange;
using testing::RunningServer;

const std::string kAuth = "Bearer k";
// Requests through routes() need this header, as withAuth refuses them without it. It copies kAuth
// while the globals are set up, so kAuth has to stay defined above it.
const std::vector<std::pair<std::string, std::string>> kAuthHeader = {{"Authorization", kAuth}};

struct MoveRequest {
  std::string to;
  std::optional<bool> unread;
  void describe(json::Fields& f) { f("to", to)("unread", unread); }
};

struct Shown {
  std::string text;
  std::vector<std::string> list;
  void describe(json::Fields& f) { f("text", text)("list", list); }
};

// Far more than the socket buffers hold, so the answer leaves in many partial sends.
std::vector<Shown> bigList() {
  std::vector<Shown> list;
  // In JSON < and > become six-byte escapes, which puts an item at about 50 bytes; 40000 of them
  // come to a little over 2 MiB, the size the large-answer test insists on.
  for (int i = 0; i < 40000; ++i) list.push_back(Shown{"item <" + std::to_string(i) + "> \xC3\xA9", {"a", "b"}});
  return list;
}

Handler routes() {
  Router r;
  r.handle("POST", "/echo", [](ResponseWriter& w, Request& req) {
    MoveRequest m;
    // decode has already sent the 400 when it returns false, so the handler must return without
    // writing anything more.
    if (!decode(w, req, m)) return;
    json::Writer out;
    out.beginObject().member("to", m.to).member("unread", m.unread).member("size", req.body.size()).endObject();
    respond(w, std::move(out).done(), std::nullopt);
  });
  // context() puts its text in front, giving "thread acc/1: not found", and the error keeps its
  // kind, so the status stays 404.
  r.handle("GET", "/err/notfound", [](ResponseWriter& w, Request&) { respondError(w, itemNotFound().context("thread acc/1")); });
  r.handle("GET", "/err/invalid", [](ResponseWriter& w, Request&) { respondError(w, invalidRequest("unknown mailbox")); });
  r.handle("GET", "/err/problem", [](ResponseWriter& w, Request&) {
    respondError(w, problem("This account has no mail server to sync with."));
  });
  r.handle("GET", "/err/other", [](ResponseWriter& w, Request&) { respondError(w, Error{"disk on fire"}); });
  r.handle("GET", "/err/limit", [](ResponseWriter& w, Request&) { respondError(w, limitExceeded()); });
  r.handle("POST", "/nothing", [](ResponseWriter& w, Request&) { respondNothing(w); });
  r.handle("GET", "/value", [](ResponseWriter& w, Request&) {
    respondValue(w, Shown{"<b>Tom & Jerry</b>\xE2\x80\xA8" "bad\xFF", {}});
  });
  r.handle("GET", "/list", [](ResponseWriter& w, Request&) { respondValue(w, std::vector<Shown>{}); });
  r.handle("GET", "/big", [](ResponseWriter& w, Request&) { respondValue(w, bigList()); });
  return withAuth({}, kAuth, r.handler());
}

std::string exactBody(std::size_t size) {
  std::string s = R"({"to":")";
  // The opening takes 7 bytes and the closing 2, so size 20 gets 11 letters. A size below 9 would
  // wrap round in the unsigned subtraction.
  s += std::string(size - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

TEST(Decode, BodiesAgainstTheStrictRules) {
  RunningServer server(routes());
  // A body that cannot be read gets the first text, a complete object with more than blanks after
  // it the second. The body one byte past the limit ends in a blank, which is otherwise allowed,
  // so its size alone is what refuses it.
  const std::string invalid = "{\"error\":\"invalid request: invalid or oversized JSON request\"}\n";
  const std::string two = "{\"error\":\"invalid request: expected one JSON object\"}\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // exact when not empty
  } cases[] = {
      {"declared members", R"({"to":"acc/Archive","unread":true})", 200, R"({"to":"acc/Archive","unread":true,"size":34})" "\n"},
      {"case-shifted members", R"({"TO":"x","Unread":false})", 200, R"({"to":"x","unread":false,"size":25})" "\n"},
      {"null body", "null", 200, R"({"to":"","unread":null,"size":4})" "\n"},
      {"blanks after the value", "{\"to\":\"y\"}  \n\r\n\t", 200, ""},
      {"exactly 1 MiB", exactBody(kMaxBodyBytes), 200, ""},
      {"one byte past 1 MiB", exactBody(kMaxBodyBytes) + " ", 400, invalid},
      {"two JSON objects", "{}{}", 400, two},
      {"object then garbage", "{} x", 400, two},
      {"empty body", "", 400, invalid},
      {"malformed", "{\"to\":", 400, invalid},
      {"undeclared member", R"({"to":"x","from":"y"})", 400, invalid},
      {"wrong type", R"({"to":5})", 400, invalid},
      {"wrong optional type", R"({"unread":"yes"})", 400, invalid},
      {"array for a record", "[]", 400, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = exchange(server.port(), "POST", "/echo", c.body, kAuthHeader);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->headers.get("Content-Type"), "application/json");
    if (!c.answer.empty()) {
      EXPECT_EQ(a->body, c.answer);
    }
  }
}

TEST(Respond, StatusFollowsTheErrorKind) {
  RunningServer server(routes());
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/err/notfound", 404, "{\"error\":\"thread acc/1: not found\"}\n"},
      {"GET", "/err/invalid", 400, "{\"error\":\"invalid request: unknown mailbox\"}\n"},
      {"GET", "/err/problem", 400, "{\"error\":\"This account has no mail server to sync with.\"}\n"},
      {"GET", "/err/other", 500, "{\"error\":\"disk on fire\"}\n"},
      {"GET", "/err/limit", 500, "{\"error\":\"message exceeds the local safety limit\"}\n"},
      {"POST", "/nothing", 204, ""},
      {"GET", "/value", 200,
       "{\"text\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\\u2028bad\\ufffd\",\"list\":[]}\n"},
      {"GET", "/list", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = exchange(server.port(), c.method, c.path, {}, kAuthHeader);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->headers.get("Content-Type"), "application/json");
    // HTTP allows no Content-Length on a 204, though the JSON type is still expected just above.
    if (c.status == 204) {
      EXPECT_FALSE(a->headers.has("Content-Length"));
    }
  }
}

TEST(Respond, LargeAnswerArrivesWholeWithItsLength) {
  RunningServer server(routes());
  std::string expected = json::encode(bigList()).text + "\n";
  ASSERT_GT(expected.size(), 2u * 1024 * 1024);
  testing::Client c(server.port());
  // Twice on one kept-alive connection: the second answer starts exactly where the first ended.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c.send(testing::requestText("GET", "/big", "", kAuthHeader)));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers.get("Content-Length"), std::to_string(expected.size()));
    EXPECT_FALSE(a->headers.has("Transfer-Encoding"));
    EXPECT_TRUE(a->body == expected);
  }
  // HEAD is served from the GET route and has to name the length that GET would send. No body
  // follows that length, which is what read(true) allows for.
  ASSERT_TRUE(c.send(testing::requestText("HEAD", "/big", "", kAuthHeader)));
  auto head = c.read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(head->body.empty());
  // The same answer in process carries the same bytes.
  Router r;
  r.handle("GET", "/big", [](ResponseWriter& w, Request&) { respondValue(w, bigList()); });
  EXPECT_TRUE(r.serveInProcess("GET", "/big", "").body == expected);
}

// The position sits behind a shared_ptr because the lambda's own captures are const, and so that
// copies of the reader go on from the same place. Once the data is used up, each call returns the
// failure if one was given, else 0 for the end.
Reader chunks(std::string data, std::size_t step, std::optional<Error> failure = std::nullopt) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), step, failure, pos](std::span<char> into) -> Result<std::size_t> {
    if (*pos >= data.size()) {
      if (failure) return fail(*failure);
      return 0;
    }
    // With "abc" and step 2 the calls give 2 bytes, then 1, then the end or the failure. An empty
    // span would give 0 as well, which reads as the end.
    std::size_t n = std::min({step, into.size(), data.size() - *pos});
    std::copy_n(data.data() + *pos, n, into.data());
    *pos += n;
    return n;
  };
}

TEST(ReadBounded, LimitIsInclusive) {
  auto exact = readBounded(chunks(std::string(1000, 'a'), 7), 1000);
  EXPECT_EQ(exact.bytes.size(), 1000u);
  EXPECT_FALSE(exact.error.has_value());

  // One byte too many discards what was read so far, so the caller gets no cut-off text beside the
  // error.
  auto over = readBounded(chunks(std::string(1001, 'a'), 300), 1000);
  EXPECT_TRUE(over.bytes.empty());
  ASSERT_TRUE(over.error.has_value());
  EXPECT_TRUE(over.error->is(kLimitExceeded));
  EXPECT_EQ(over.error->text(), "message exceeds the local safety limit");

  // A failed read differs from a passed limit: the bytes that came before it are kept and handed
  // over beside the error.
  auto broken = readBounded(chunks("abc", 2, Error{"connection reset"}), 10);
  EXPECT_EQ(broken.bytes, "abc");
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.error->text(), "connection reset");

  auto zero = readBounded(chunks("", 5), 0);
  EXPECT_TRUE(zero.bytes.empty());
  EXPECT_FALSE(zero.error.has_value());
}

}  // namespace
}  // namespace velmora::http
