// The account routes over HTTP with the real syncer behind them, against real mail servers:
// what the mail window sees when it adds, lists, syncs and removes an account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/events/events.hpp"
#include "core/http/guard.hpp"
#include "core/http/server.hpp"
#include "core/routes/mail_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "core/store/store.hpp"
#include "mail_servers.hpp"
#include "testing/test_client.hpp"

using namespace velmora;
using namespace velmora::testing;
using Json = nlohmann::json;

namespace {

const std::string kToken = "ROUTETOKEN2345";

// Gives each test its own store, keychain, mail servers, syncer and HTTP server. Members are
// destroyed in reverse order, so the HTTP server goes before the router, syncer and store behind
// it; keep that order when adding a member.
class AccountRoutesTest : public ::testing::Test {
 protected:
  StoreDir dir;
  // Shared with the syncer, so that a test can look at what the syncer left in it.
  std::shared_ptr<RefusingKeychain> keychain = std::make_shared<RefusingKeychain>();
  std::unique_ptr<MailServers> servers;
  // Declared before the syncer because the syncer's callbacks publish to it, and so it outlives
  // the syncer.
  Events hub;
  std::unique_ptr<Syncer> syncer;
  UnavailableMailChanges noChanges;  // the routes under test neither flag nor move
  UnavailableAttachmentOpener noOpener;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  void SetUp() override {
    // A failed ASSERT leaves SetUp early but TearDown still runs, which is why TearDown tests what
    // exists.
    ASSERT_TRUE(dir.store);
    servers = MailServers::start();
    ASSERT_TRUE(servers);
    syncer = std::make_unique<Syncer>(
        *dir.store, keychain,
        Syncer::Callbacks{[this] { hub.Publish(); }, [this] { hub.Progress(); },
                          [this](const std::vector<NewMail>& list) { hub.Mail(list); }},
        false, servers->config());
    router = std::make_unique<http::Router>();
    registerMailRoutes(*router, *dir.store, *syncer, hub, noChanges, noOpener, {});
    server = std::make_unique<http::Server>(http::withAuth(http::desktopOrigins(), "Bearer " + kToken, router->handler()));
    // Port 0 lets the system choose a free port, which call reads back through port(). Listening
    // comes before the thread starts, so the port is known by the first request.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    // serve occupies its thread until the server is closed, so it cannot run on the test's own.
    serving = std::thread([this] { (void)server->serve(); });
  }
  // Closing comes first because it lets serve return; the join would otherwise wait for ever.
  // Without the join, destroying a running thread would terminate the program.
  void TearDown() override {
    if (server) server->close();
    if (serving.joinable()) serving.join();
  }
  // Sends the same token that the guard was built with, so requests get through to the routes.
  testclient::Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testclient::call(server->port(), method, target, kToken, body);
  }
  // The password is a parameter so that one form serves both accepted and refused logins. No
  // authType is sent, since AddAccount turns away a form that has one.
  std::string formJSON(const std::string& password) {
    AccountSettings f = servers->form();
    return Json{{"name", f.name},
                {"email", f.email},
                {"username", f.username},
                {"password", password},
                {"imap", {{"host", f.imap.host}, {"port", f.imap.port}, {"security", f.imap.security}}},
                {"smtp", {{"host", f.smtp.host}, {"port", f.smtp.port}, {"security", f.smtp.security}}}}
        .dump();
  }
};

// Follows one account through its whole life, each step relying on the state left by the one
// before.
TEST_F(AccountRoutesTest, AddListSyncAndRemove) {
  auto added = call("POST", "/accounts", formJSON("secret"));
  ASSERT_EQ(added.status, 200) << added.body;
  auto account = Json::parse(added.body);
  std::string id = account["id"];
  EXPECT_EQ(account["provider"], "imap");
  // No account was stored before this one, so it gets colour index 0.
  EXPECT_EQ(account["color"], "oklch(0.5 0.11 160)");
  EXPECT_FALSE(account.contains("sync"));
  // The reply must not carry the password anywhere in its text.
  EXPECT_FALSE(added.body.find("secret") != std::string::npos);

  auto listed = call("GET", "/accounts");
  ASSERT_EQ(listed.status, 200);
  auto list = Json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // Adding starts the account's job, so the list already shows a sync state while nothing has been
  // counted; the reply to the add has none.
  EXPECT_EQ(list[0]["sync"], Json({{"state", "importing"}, {"done", 0}, {"total", 0}}));

  EXPECT_EQ(call("POST", "/accounts/" + id + "/sync").status, 204);
  EXPECT_EQ(call("POST", "/accounts/acc-unknown/sync").status, 404);

  EXPECT_EQ(call("DELETE", "/accounts/" + id).status, 204);
  EXPECT_EQ(Json::parse(call("GET", "/accounts").body).size(), 0u);
  // Removal has to take the job and the password as well as the row, so both are checked apart
  // from the list.
  EXPECT_FALSE(syncer->Progress(id));
  EXPECT_FALSE(keychain->has(id));
  // The row is gone by now, so a repeated removal reports an unknown account instead of succeeding
  // again.
  EXPECT_EQ(call("DELETE", "/accounts/" + id).status, 404);
}

// The IMAP login is tried first, so its host is the one named in the sentence.
TEST_F(AccountRoutesTest, RefusedLoginIsABadRequestWithTheSentence) {
  auto refused = call("POST", "/accounts", formJSON("wrong"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"],
            "localhost didn't accept the username or password. Check them and try again.");
  // A refused login comes before anything is written, so no account may appear.
  EXPECT_EQ(Json::parse(call("GET", "/accounts").body).size(), 0u);
}

// The same form is sent twice. The stored accounts are compared before any login, so the second is
// refused for being a copy.
TEST_F(AccountRoutesTest, SecondCopyIsABadRequestWithTheSentence) {
  auto added = call("POST", "/accounts", formJSON("secret"));
  ASSERT_EQ(added.status, 200) << added.body;
  auto again = call("POST", "/accounts", formJSON("secret"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Json::parse(again.body)["error"], "This account is already added.");
  // The refusal leaves the first account in place.
  EXPECT_EQ(Json::parse(call("GET", "/accounts").body).size(), 1u);
}

// No account is added here, so the draft's account id "a" matches nothing in the store.
TEST_F(AccountRoutesTest, SendingAndDraftsForAnUnknownAccountAreNotFound) {
  std::string draft = R"({"accountId":"a","to":"b@example.com","cc":"","subject":"s","body":"b",)"
                      R"("threadId":"","draftId":"","forwardOf":""})";
  // The DELETE case needs an explicit empty std::string, because all tuples in the list must have
  // the same type.
  for (auto [method, target, body] : {std::tuple{"POST", "/send", draft}, std::tuple{"PUT", "/drafts", draft},
                                      std::tuple{"DELETE", "/drafts/m1", std::string()}}) {
    auto answer = call(method, target, body);
    EXPECT_EQ(answer.status, 404) << target << ": " << answer.body;
  }
}

}  // namespace
