// The outgoing client against real local servers: plain HTTP through our own server for the
// exchange rules, and TLS through a scripted peer with a test CA for the trust rules.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/http/server.hpp"
#include "core/https_client/https_client.hpp"
#include "testing/test_support.hpp"

namespace velmora::web {
namespace {

using namespace std::chrono_literals;

// Our own loopback server with one handler; serves on a background thread.
class LocalServer {
 public:
  // Port 0 lets the system pick a free port. Listening happens before the thread starts, so url()
  // is usable as soon as the constructor returns.
  explicit LocalServer(http::Handler handler) : server_(std::move(handler)) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~LocalServer() {
    // close() lets serve() return, which join() waits for; a thread still joinable at destruction
    // would end the program.
    server_.close();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

 private:
  http::Server server_;
  std::thread thread_;
};

// The handler echoes what it received into a response header, so one comparison checks method,
// target, header and body together. PATCH takes the CUSTOMREQUEST path in send().
TEST(HttpsClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    w.header().set("X-Seen", r.method + " " + r.target + " " + r.headers.get("Authorization") + " " + r.body);
    w.writeHeader(201);
    w.write("made");
  });
  Client client;
  auto answer = client.send({"PATCH", server.url("/a?b=c"), {{"Authorization", "Bearer t"}}, "{\"x\":1}"});
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "made");
  // The lower-case lookup finds "X-Seen" through HeaderLess.
  EXPECT_EQ(answer->headers["x-seen"], "PATCH /a?b=c Bearer t {\"x\":1}");
}

TEST(HttpsClient, NeverFollowsRedirects) {
  LocalServer server([](http::ResponseWriter& w, http::Request&) {
    // Following this would lead away from the server and lose the 302, so seeing 302 shows the
    // redirect was handed back.
    w.header().set("Location", "http://127.0.0.1:1/elsewhere");
    w.writeHeader(302);
  });
  auto answer = Client{}.send({"GET", server.url("/"), {}, ""});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 302);
}

TEST(HttpsClient, BodyLimitIsExactAndOverrunIsReported) {
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    w.writeHeader(200);
    w.write(std::string(std::stoul(r.query("n")), 'x'));
  });
  ClientOptions options;
  options.maxBody = 1000;
  Client client(options);
  struct Case {
    int size;
    bool over;
  };
  // 999 and 1000 fit, 1001 is one byte over, and 200000 reaches onBody in several pieces. An
  // overrun is still a successful Result, with an empty body.
  for (Case c : {Case{999, false}, Case{1000, false}, Case{1001, true}, Case{200000, true}}) {
    auto answer = client.send({"GET", server.url("/?n=" + std::to_string(c.size)), {}, ""});
    ASSERT_TRUE(answer.has_value()) << c.size;
    EXPECT_EQ(answer->overLimit, c.over) << c.size;
    EXPECT_EQ(answer->body.size(), c.over ? 0u : static_cast<std::size_t>(c.size)) << c.size;
  }
}

TEST(HttpsClient, DropsErrorBodiesWhenAskedToReadOnlySuccess) {
  LocalServer server([](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(503);
    w.write(std::string(100000, 'e'));
  });
  ClientOptions options;
  options.bodyOnlyOn2xx = true;
  // Far below the 100000 bytes sent: overLimit stays false only because onBody checks the status
  // before the size.
  options.maxBody = 10;
  auto answer = Client(options).send({"GET", server.url("/"), {}, ""});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_FALSE(answer->overLimit);
}

TEST(HttpsClient, WholeExchangeDeadlineCoversATricklingBody) {
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    w.writeHeader(200);
    // Fifty bytes 50 ms apart take about 2.5 s. The gaps are well inside the 300 ms limit, so only
    // a deadline over the whole exchange can end it.
    for (int i = 0; i < 50 && !r.stop.stop_requested(); ++i) {
      if (!w.write("x") || !w.flush()) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  ClientOptions options;
  options.timeout = 300ms;
  auto answer = Client(options).send({"GET", server.url("/"), {}, ""});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(kTimedOut));
  EXPECT_TRUE(answer.error().is(kTransportFailed));
}

TEST(HttpsClient, StopTokenCancelsAnExchangeInFlight) {
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    // Holds the answer back for up to 100 x 20 ms = 2 s, well past the stop at 100 ms. On an idle
    // connection libcurl may call the progress callback only about once a second, so a much
    // shorter hold could let the answer win.
    for (int i = 0; i < 100 && !r.stop.stop_requested(); ++i) std::this_thread::sleep_for(20ms);
    w.writeHeader(200);
  });
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto answer = Client{}.send({"GET", server.url("/"), {}, ""}, stop.get_token());
  // Join before the asserts: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the process.
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(kCancelled));
}

TEST(HttpsClient, IgnoresProxyVariables) {
  bool trapped = false;
  LocalServer trap([&](http::ResponseWriter& w, http::Request&) {
    trapped = true;
    w.writeHeader(200);
  });
  LocalServer real([](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(204);
  });
  std::string proxy = trap.url("");
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  auto answer = Client{}.send({"GET", real.url("/"), {}, ""});
  // The environment belongs to the whole process, so it is cleared before an assert can return
  // early and leave the proxy set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(answer.has_value());
  // The trap answers 200 and the real server 204, so the status also tells which one replied.
  EXPECT_EQ(answer->status, 204);
  EXPECT_FALSE(trapped);
}

TEST(HttpsClient, RefusesHeaderValuesWithLineBreaks) {
  // The check runs while the header list is built, before any connection, so nothing needs to
  // listen at this address.
  auto answer = Client{}.send({"GET", "http://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}, ""});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(kRequestInvalid));
}

TEST(HttpsClient, UnreachableServerIsATransportFailure) {
  net::testing::ClosedPort closed;
  // A refused connection lands in the default case of send(), which maps it to kTransportFailed.
  auto answer = Client{}.send({"GET", "http://127.0.0.1:" + std::to_string(closed.port()) + "/", {}, ""});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(kTransportFailed));
}

// TLS: the connect-to override reaches a local peer under the real host name, and the
// certificate must still be valid for that name and issued by a trusted authority.
class HttpsTrust : public ::testing::Test {
 protected:
  // The peer's alert after a refused handshake may meet a socket the client already closed.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  net::testing::TempDir dir;
};

std::string answerOnce(net::testing::Peer& peer, const net::testing::CertFiles& cert) {
  if (!peer.startTls(cert)) return "";
  std::string first;
  while (auto line = peer.readLine()) {
    if (first.empty()) first = *line;
    // The empty line ends the request head; reading on would wait for bytes the client does not
    // send.
    if (line->empty()) break;
  }
  peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  peer.waitForClose(2s);
  return first;
}

TEST_F(HttpsTrust, ConnectToKeepsTheHostNameForCertificateChecks) {
  auto pki = net::testing::makeTestPki(dir.path(), {"api.example.test"});
  ASSERT_TRUE(pki.has_value());
  std::string requestLine;
  net::testing::ScriptedServer server([&](net::testing::Peer& p) { requestLine = answerOnce(p, pki->server); });
  ClientOptions options;
  options.caFile = pki->caFile;
  options.connectTo = {"api.example.test:443:127.0.0.1:" + std::to_string(server.port())};
  auto answer = Client(options).send({"GET", "https://api.example.test/api/x", {}, ""});
  // The lambda fills requestLine, so it is read only after join().
  server.join();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(requestLine, "GET /api/x HTTP/1.1");
}

TEST_F(HttpsTrust, UntrustedOrMismatchedCertificatesAreRefused) {
  auto pki = net::testing::makeTestPki(dir.path(), {"other.example.test"});
  ASSERT_TRUE(pki.has_value());
  auto selfSigned = net::testing::makeSelfSigned(dir.path(), {"api.example.test"});
  ASSERT_TRUE(selfSigned.has_value());
  // Each certificate fails for one reason: the first comes from the trusted CA but names another
  // host, the second names the right host but is not issued by that CA.
  for (const auto& cert : {pki->server, *selfSigned}) {
    net::testing::ScriptedServer server([&](net::testing::Peer& p) { (void)answerOnce(p, cert); });
    ClientOptions options;
    options.caFile = pki->caFile;
    options.timeout = 5s;
    options.connectTo = {"api.example.test:443:127.0.0.1:" + std::to_string(server.port())};
    auto answer = Client(options).send({"GET", "https://api.example.test/", {}, ""});
    server.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is(kTransportFailed));
  }
}

TEST(FormEncoding, EncodesReservedCharacters) {
  // Space is 0x20, & is 0x26 and = is 0x3D, hence %20, %26 and %3D; a space does not become a plus
  // sign. The characters - . _ ~ pass unchanged.
  EXPECT_EQ(formEncode({{"a b", "x&y=z"}, {"code_verifier", "A-._~"}}), "a%20b=x%26y%3Dz&code_verifier=A-._~");
}

}  // namespace
}  // namespace velmora::web
