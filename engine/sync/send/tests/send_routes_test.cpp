// POST /send, PUT /drafts and DELETE /drafts/{id} over HTTP with the real syncer behind them.
#include <nlohmann/json.hpp>

#include <thread>

#include "core/events/events.hpp"
#include "core/http/guard.hpp"
#include "core/http/server.hpp"
#include "core/routes/mail_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "send_fixture.hpp"
#include "testing/test_client.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;
const std::string kToken = "ROUTETOKEN2345";

// Each test gets its own server, port and serving thread over the syncer and store inherited from
// SendTest, so no test sees another's requests.
class SendRoutesTest : public SendTest {
 protected:
  // The base runs first because the routes are built on `*syncer`. A failed ASSERT returns early
  // and leaves server and serving unset, which TearDown allows for.
  void SetUp() override {
    SendTest::SetUp();
    ASSERT_TRUE(syncer);
    router = std::make_unique<http::Router>();
    registerMailRoutes(*router, store(), *syncer, hub, noChanges, noOpener, {});
    server = std::make_unique<http::Server>(http::withAuth(http::desktopOrigins(), "Bearer " + kToken, router->handler()));
    // Port 0 lets the system pick a free port, which call() reads back. Listening before the
    // thread starts means a test's first request already finds an open port.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->serve(); });
  }
  // Closing comes before joining, since join() waits until serve() returns. The base goes last
  // because requests may use its syncer until the thread has ended.
  void TearDown() override {
    if (server) server->close();
    if (serving.joinable()) serving.join();
    SendTest::TearDown();
  }
  testclient::Answer call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return testclient::call(server->port(), method, target, kToken, body.is_null() ? "" : body.dump());
  }
  static Json draft(const std::string& to, const std::string& draftId = "") {
    return {{"accountId", kSender}, {"to", to},      {"cc", ""},           {"subject", "Hello"},
            {"body", "Hi there"},   {"threadId", ""}, {"draftId", draftId}, {"forwardOf", ""}};
  }

  // Members are destroyed in reverse order, so the objects given to the routes outlive router and
  // server.
  Events hub;
  UnavailableMailChanges noChanges;  // the routes under test neither flag nor move
  UnavailableAttachmentOpener noOpener;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

TEST_F(SendRoutesTest, SaveReplaceDeleteAndSend) {
  auto saved = call("PUT", "/drafts", draft(""));
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string first = Json::parse(saved.body)["id"];
  EXPECT_EQ(first.rfind(std::string(kSender) + "/", 0), 0u);

  auto replaced = call("PUT", "/drafts", draft("carol@example.org", first));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  std::string second = Json::parse(replaced.body)["id"];
  // Still one draft after the second PUT: the new version took the place of the first.
  ASSERT_EQ(folder("Drafts").size(), 1u);

  // Message ids hold "/", which travels encoded in the path.
  std::string encoded = second;
  encoded.replace(encoded.find('/'), 1, "%2F");
  EXPECT_EQ(call("DELETE", "/drafts/" + encoded).status, 204);
  EXPECT_TRUE(folder("Drafts").empty());

  auto refused = call("POST", "/send", draft("carol"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Check the address \u201ccarol\u201d.");
  auto none = call("POST", "/send", draft(""));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Json::parse(none.body)["error"], "Add at least one recipient.");

  EXPECT_EQ(call("POST", "/send", draft("carol@example.org")).status, 204);
  // Exactly one delivery also shows that the two refused requests sent nothing.
  EXPECT_EQ(delivered().size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
