// The Linear connection over HTTP against an encrypted store, with a fake GraphQL service on
// loopback: the key check, the paged import and its mapping, and every failure keeping the
// previous import and the key.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/http/guard.hpp"
#include "core/keys/scripted_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/linear/linear_import.hpp"
#include "planner/linear/linear_routes.hpp"
#include "planner/linear/tests/fake_linear.hpp"
#include "planner/tasks/task_routes.hpp"
#include "testing/test_client.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::Answer;
using velmora::testing::FakeLinear;
using velmora::testing::issue;
using velmora::testing::kAssignedQuery;
using velmora::testing::kViewerQuery;
using velmora::testing::page;
using Json = nlohmann::json;

namespace {

// Both keys are 26 bytes without blanks and pass the form check, so a refusal of either has
// another cause.
const std::string kKey = "lin_api_FIRSTKEY0123456789";
const std::string kNewKey = "lin_api_SECONDKEY987654321";
// The token for the engine's own server, sent by call(); it is separate from the Linear key.
constexpr const char* kToken = "LINEARTOKEN23456";

const std::string kUnreachable =
    "Could not reach the provider. Check your connection; refresh before retrying a meeting creation.";
const std::string kCouldNotComplete =
    "Linear could not complete the request. Check the API key permissions or try again later.";
const std::string kBadPaging = "Linear returned invalid pagination. Your previous import was kept.";
const std::string kTooMany = "More than 1,000 assigned Linear issues were returned. Your previous import was kept.";
const std::string kBadIssue = "Linear returned an invalid issue. Your previous import was kept.";

// Puts the real routes, store and HTTP client between a test and the fake service: a test makes
// HTTP calls, then reads back the tasks and the keychain. Each test has its own directory, store
// and fake, so nothing carries over between tests, but the cases looped over inside one test do
// share them.
class LinearFront : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }
  void TearDown() override { stop(); }

  void start(bool demo, std::string base = "") {
    // mkdtemp writes the chosen name over the X characters, so it needs a string that can be
    // changed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-linear-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // A fresh random key for each store; stop() deletes the database, so the key need not be kept.
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), 64);
    auto opened = OpenEncryptedStore((dir / "velmora.db").string(), key);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    web::ClientOptions options;
    // Well above the 200 ms for which the lock test holds an answer back.
    options.timeout = 10s;
    options.bodyOnlyOn2xx = true;
    client = std::make_unique<web::Client>(options);
    linear =
        std::make_unique<LinearImport>(*store, keychain, *client, base.empty() ? fake.base() : base, linearMu, demo);
    taskRoutes(router, *store);
    linearRoutes(router, linear.get());
    server = std::make_unique<http::Server>(
        http::withAuth(http::desktopOrigins(), std::string("Bearer ") + kToken, router.handler()));
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    // The port is already listening, so the call below can connect even if serve() has not begun
    // to run.
    serving = std::thread([this] { (void)server->serve(); });
    // A task of the user's own, which no Linear operation may touch.
    ASSERT_EQ(call("POST", "/tasks", R"({"title":"Mine","status":"todo"})").status, 200);
  }
  void stop() {
    // The handlers use the store, so the server is closed and its thread joined before the store
    // goes. The two conditions let this run after a start() that ended early at a failed
    // assertion.
    if (server) server->close();
    if (serving.joinable()) serving.join();
    server.reset();
    // The store is closed before its directory is deleted. The error_code form keeps a failed
    // deletion from throwing out of TearDown.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  testclient::Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testclient::call(server->port(), method, target, kToken, body);
  }
  static std::string errorOf(const testclient::Answer& a) {
    // Only for answers that are JSON objects: value() throws on any other kind, a body that did
    // not parse included.
    return Json::parse(a.body, nullptr, false).value("error", "");
  }
  std::optional<std::string> storedKey() {
    // The qualified call goes straight to the memory keychain and past the scripted override, so
    // scripted failures do not hide what is really stored.
    auto k = keychain->MemoryKeychain::read(kKeychainService, kLinearKeyItem);
    if (!k) return std::nullopt;
    return *k;
  }
  // Every task as listed, Linear and local.
  Json tasks() {
    auto a = call("GET", "/tasks");
    EXPECT_EQ(a.status, 200);
    return Json::parse(a.body, nullptr, false);
  }
  std::vector<std::string> linearIds() {
    std::vector<std::string> ids;
    for (const auto& t : tasks())
      if (t["source"] == "linear") ids.push_back(t["id"]);
    return ids;
  }
  // Connects with kKey and imports issues "1" and "2" through the fake.
  void connectAndImportTwo() {
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    auto put = call("PUT", "/linear", Json{{"apiKey", kKey}}.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    fake.setPages([](const std::string&) {
      return Answer{200, page({issue("1"), issue("2", "completed")}, false, "")};
    });
    auto pulled = call("POST", "/linear/pull");
    ASSERT_EQ(pulled.status, 200) << pulled.body;
    ASSERT_EQ(pulled.body, "{\"count\":2}\n");
    // Drops the requests made here, so a later seen() shows only what the test itself caused.
    fake.forget();
  }

  // Built before SetUp runs, because start() needs its address.
  FakeLinear fake{kKey};
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  // The import holds this same object, so a failure flag set by a test acts on the import's next
  // keychain call.
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::unique_ptr<web::Client> client;
  // Kept in the fixture so that a test can build a second import under the same lock.
  std::mutex linearMu;
  std::unique_ptr<LinearImport> linear;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

// Pages "1".."n" of 50 issues each, cursors "cursor-1".., the last without a next page unless
// `moreAfterLast`.
FakeLinear::Pages pages(int n, bool moreAfterLast) {
  return [n, moreAfterLast](const std::string& after) {
    // "cursor-" is 7 characters long: "cursor-3" gives 3 and so page 4, and no cursor means page
    // 1.
    int at = after.empty() ? 1 : std::stoi(after.substr(7)) + 1;
    std::vector<Json> nodes;
    for (int i = 0; i < 50; ++i) nodes.push_back(issue(fmt::format("{}-{}", at, i)));
    // With moreAfterLast every page promises another, so pages(20, true) still has more to give
    // after 20 x 50 = 1,000 issues.
    bool next = at < n || moreAfterLast;
    return Answer{200, page(nodes, next, fmt::format("cursor-{}", at))};
  };
}

}  // namespace

// The single request seen also shows that connecting checks the key but imports nothing; tasks
// come only with a pull.
TEST_F(LinearFront, ConnectChecksTheRawKeyWithLinearThenStoresIt) {
  EXPECT_EQ(call("GET", "/linear").body, "{\"connected\":false}\n");
  auto put = call("PUT", "/linear", Json{{"apiKey", kKey}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"name\":\"Ada Lovelace\"}\n");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, kKey);  // the key itself, no scheme word
  EXPECT_EQ(seen[0].query, kViewerQuery);
  EXPECT_TRUE(seen[0].variables.is_null());
  EXPECT_EQ(storedKey(), kKey);
  EXPECT_EQ(call("GET", "/linear").body, "{\"connected\":true}\n");
}

// The fake is set to accept each key in turn, so a 400 cannot come from Linear's refusal; the
// empty request list shows that the form check ran first.
TEST_F(LinearFront, KeysOfTheWrongFormNeverReachLinear) {
  struct Case {
    const char* name;
    std::string key;
    int status;
  };
  // The lengths lie on both sides of the limits 10 and 512. The NUL case passes its length, 19,
  // because the literal would otherwise end at the NUL after 11 bytes.
  const std::vector<Case> cases{
      {"9 bytes", std::string(9, 'k'), 400},
      {"513 bytes", std::string(513, 'k'), 400},
      {"blank inside", "lin_api_abc def0123", 400},
      {"line feed", "lin_api_abc\ndef0123", 400},
      {"carriage return", "lin_api_abc\rdef0123", 400},
      {"NUL", std::string("lin_api_abc\0def0123", 19), 400},
      {"10 bytes", std::string(10, 'k'), 200},
      {"512 bytes", std::string(512, 'k'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setKey(c.key);
    fake.forget();
    auto a = call("PUT", "/linear", Json{{"apiKey", c.key}}.dump());
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(a), "invalid request");
      EXPECT_TRUE(fake.seen().empty());
    } else {
      EXPECT_EQ(storedKey(), c.key);
    }
  }
}

TEST_F(LinearFront, ImportMapsAssignedIssuesToReadOnlyTasks) {
  ASSERT_EQ(call("PUT", "/linear", Json{{"apiKey", kKey}}.dump()).status, 200);
  fake.forget();
  Json first = issue("a1", "completed", "2026-02-28");
  Json second = issue("a2", "canceled");
  Json third = issue("a3", "started");
  third["title"] = "Ship <it> & more";
  // The second page carries a cursor too but says there is no next page, so paging has to end on
  // hasNextPage and not on an empty cursor.
  fake.setPages([&](const std::string& after) {
    if (after.empty()) return Answer{200, page({first, second}, true, "c-1")};
    return Answer{200, page({third}, false, "c-2")};
  });
  auto before = std::chrono::system_clock::now();
  auto pulled = call("POST", "/linear/pull");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(pulled.body, "{\"count\":3}\n");

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, kKey);
    EXPECT_EQ(s.query, kAssignedQuery);
  }
  // The first request must send "after" as null, not leave it out; the second sends the cursor of
  // the first page.
  EXPECT_EQ(seen[0].variables, (Json{{"after", nullptr}}));
  EXPECT_EQ(seen[1].variables, (Json{{"after", "c-1"}}));

  std::map<std::string, Json> byId;
  for (const auto& t : tasks()) byId[t["id"]] = t;
  // Three imported tasks and the user's own.
  ASSERT_EQ(byId.size(), 4u);
  const Json& done = byId["linear-a1"];
  EXPECT_EQ(done["title"], "ENG-a1 \xC2\xB7 Issue a1");
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["dueDate"], "2026-02-28");
  EXPECT_EQ(done["source"], "linear");
  EXPECT_EQ(done["remoteUrl"], "https://linear.app/acme/issue/ENG-a1");
  EXPECT_EQ(done["remoteState"], "State completed");
  EXPECT_EQ(done["notes"], "");
  EXPECT_EQ(done["threadId"], "");
  // The time of the import, not the updatedAt that the fake sends with the issue.
  auto stamp = parseRFC3339(done["updatedAt"].get<std::string>());
  ASSERT_TRUE(stamp);
  // The stamp may be cut to whole milliseconds, so the start time is rounded down as well;
  // otherwise a stamp from the same millisecond could compare as earlier.
  EXPECT_GE(*stamp, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_EQ(byId["linear-a2"]["status"], "done");
  EXPECT_EQ(byId["linear-a3"]["status"], "todo");
  EXPECT_EQ(byId["linear-a3"]["title"], "ENG-a3 \xC2\xB7 Ship <it> & more");

  // Imported tasks are read-only through the task routes.
  EXPECT_EQ(call("PUT", "/tasks/linear-a3", R"({"title":"x","status":"done"})").status, 404);
  EXPECT_EQ(call("DELETE", "/tasks/linear-a3").status, 404);

  // A second import replaces the first whole.
  fake.setPages([](const std::string&) { return Answer{200, page({issue("b1")}, false, "")}; });
  ASSERT_EQ(call("POST", "/linear/pull").status, 200);
  EXPECT_EQ(linearIds(), (std::vector<std::string>{"linear-b1"}));
}

// The limit itself is allowed: 20 pages of 50 make 1,000 issues, and the last page promises no
// more. The refusal just beyond it is a case of the next test.
TEST_F(LinearFront, TwentyFullPagesImportAThousandIssues) {
  ASSERT_EQ(call("PUT", "/linear", Json{{"apiKey", kKey}}.dump()).status, 200);
  fake.forget();
  fake.setPages(pages(20, false));
  auto pulled = call("POST", "/linear/pull");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(pulled.body, "{\"count\":1000}\n");
  EXPECT_EQ(fake.seen().size(), 20u);
  EXPECT_EQ(linearIds().size(), 1000u);
}

// After each failed pull the same two tasks and the same key must still be there. The cases share
// one store and run in order, so a case that damaged the import would make the later ones fail as
// well.
TEST_F(LinearFront, EveryFailedImportKeepsThePreviousImportAndTheKey) {
  connectAndImportTwo();
  Json bad = issue("x");
  // A good issue comes before the changed one, so these cases also show that no part of a partly
  // valid reply is imported.
  auto withIssue = [](Json changed) { return Answer{200, page({issue("ok"), changed}, false, "")}; };
  auto edited = [&](const char* member, Json value) {
    Json i = bad;
    i[member] = std::move(value);
    return withIssue(i);
  };
  // One byte over 4 MiB. The spaces after the reply are legal JSON, so the size is the only reason
  // to refuse it.
  std::string exactLimit(4 * 1024 * 1024 + 1, ' ');
  std::string reply = page({issue("big")}, false, "");
  // Overwrites as many bytes as the reply has, so the total length stays the same.
  exactLimit.replace(0, reply.size(), reply);
  struct Case {
    const char* name;
    FakeLinear::Pages pages;
    int status;
    std::string error;  // empty: any text
  };
  // Each bad issue differs in one member from an issue that would be accepted, so that member
  // causes the refusal. The impossible day 2026-02-30 gives the general invalid-request sentence,
  // unlike the other bad members, because linearTask checks dates apart from the rest.
  const std::vector<Case> cases{
      {"GraphQL errors",
       [](auto&) {
         return Answer{200, R"({"data":null,"errors":[{"message":"nope"}]})"};
       },
       400, kCouldNotComplete},
      {"errors beside data",
       [](auto&) {
         // Starts from a usable page, so the added errors list alone must cause the refusal.
         auto body = Json::parse(page({issue("1")}, false, ""));
         body["errors"] = Json::array({{{"message", "partial"}}});
         return Answer{200, body.dump()};
       },
       400, kCouldNotComplete},
      {"no viewer id",
       [](auto&) {
         return Answer{200, R"({"data":{"viewer":{"name":"x"}}})"};
       },
       400, kCouldNotComplete},
      {"error status",
       [](auto&) {
         return Answer{503, "{}"};
       },
       400,
       "Provider returned HTTP 503. Check authorization, API access, or rate limits, then refresh before retrying."},
      {"redirect",
       [](auto&) {
         return Answer{302, ""};
       },
       400,
       "Provider returned HTTP 302. Check authorization, API access, or rate limits, then refresh before retrying."},
      {"not JSON",
       [](auto&) {
         return Answer{200, "<html>"};
       },
       400, "Provider returned an invalid response."},
      {"empty body",
       [](auto&) {
         return Answer{200, ""};
       },
       400, "Provider returned an invalid response."},
      {"nodes of the wrong type",
       [](auto&) {
         return Answer{200, R"({"data":{"viewer":{"id":"u","assignedIssues":{"nodes":"x"}}}})"};
       },
       400, "Provider returned an invalid response."},
      {"reply one byte over 4 MiB",
       [&](auto&) {
         return Answer{200, exactLimit};
       },
       400, "Provider response exceeded the safe size limit."},
      {"repeated cursor",
       [](const std::string& after) {
         // Both answers give the cursor "same", and following it again would ask for the same page
         // without end. The ids "n" and "samen" differ, so a doubled id is not what fails here.
         return Answer{200, page({issue(after + "n")}, true, "same")};
       },
       400, kBadPaging},
      {"next page without a cursor",
       [](auto&) {
         return Answer{200, page({issue("1")}, true, "")};
       },
       400, kBadPaging},
      {"more than 1,000 issues", pages(20, true), 400, kTooMany},
      {"second page fails",
       [](const std::string& after) {
         // The first page is good, so an import that stored page by page would already have
         // replaced the old tasks when the second page fails.
         if (after.empty()) return Answer{200, page({issue("p1")}, true, "c1")};
         return Answer{500, ""};
       },
       400, ""},
      {"issue address over http", [&](auto&) { return edited("url", "http://linear.app/acme/issue/X"); }, 400,
       kBadIssue},
      {"issue address on another host", [&](auto&) { return edited("url", "https://linear.app.example.com/x"); }, 400,
       kBadIssue},
      {"issue address host in capitals", [&](auto&) { return edited("url", "https://LINEAR.app/x"); }, 400, kBadIssue},
      {"issue address with a port", [&](auto&) { return edited("url", "https://linear.app:443/x"); }, 400, kBadIssue},
      {"issue address with a user part", [&](auto&) { return edited("url", "https://someone@linear.app/x"); }, 400,
       kBadIssue},
      {"issue address that does not parse", [&](auto&) { return edited("url", "linear.app/x"); }, 400, kBadIssue},
      {"issue without id", [&](auto&) { return edited("id", ""); }, 400, kBadIssue},
      {"title over 500 bytes", [&](auto&) { return edited("title", std::string(501, 't')); }, 400, kBadIssue},
      {"identifier over 100 bytes", [&](auto&) { return edited("identifier", std::string(101, 'i')); }, 400, kBadIssue},
      {"due date that is no day", [&](auto&) { return edited("dueDate", "2026-02-30"); }, 400, "invalid request"},
      {"issue id twice",
       [](auto&) {
         // Each of the two passes linearTask by itself, but both give the task id "linear-dup".
         // The expected status is 500, not 400, and the previous import must still be whole.
         return Answer{200, page({issue("dup"), issue("dup")}, false, "")};
       },
       500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setPages(c.pages);
    auto a = call("POST", "/linear/pull");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(a), c.error);
    }
    EXPECT_EQ(linearIds(), (std::vector<std::string>{"linear-1", "linear-2"}));
    EXPECT_EQ(storedKey(), kKey);
  }
  EXPECT_EQ(tasks().size(), 3u);  // the two imported and the user's own
}

// The counterpart of the case one byte over: providerPost refuses only sizes greater than 4 x 1024
// x 1024 = 4,194,304, so a body of that very size is decoded.
TEST_F(LinearFront, AReplyOfExactlyFourMebibytesIsRead) {
  connectAndImportTwo();
  std::string body(4 * 1024 * 1024, ' ');
  std::string reply = page({issue("edge")}, false, "");
  body.replace(0, reply.size(), reply);
  fake.setPages([&](const std::string&) { return Answer{200, body}; });
  auto a = call("POST", "/linear/pull");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(linearIds(), (std::vector<std::string>{"linear-edge"}));
}

TEST_F(LinearFront, FailedConnectsKeepThePreviousKeyAndImport) {
  connectAndImportTwo();
  // From here on the fake accepts the new key, so each failure comes from its case and not from a
  // 401.
  fake.setKey(kNewKey);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // The order matters: the viewer set for the locked keychain stays in place for the refused
  // write, so Linear accepts the key in both, and the connect after the loop answers with the same
  // name, Grace.
  const std::vector<Case> cases{
      {"Linear refuses the key",
       [&] {
         fake.setViewer({200, R"({"errors":[{"message":"bad key"}]})"});
       },
       kCouldNotComplete},
      {"no viewer",
       [&] {
         fake.setViewer({200, R"({"data":{"viewer":null}})"});
       },
       kCouldNotComplete},
      {"keychain locked",
       [&] {
         fake.setViewer({200, R"({"data":{"viewer":{"id":"u2","name":"Grace"}}})"});
         keychain->failReads = true;
       },
       "Unlock this computer's keyring before replacing the Linear connection."},
      {"keychain refuses the new key", [&] { keychain->failWrites = true; },
       "Could not save the Linear API key in this computer's keyring. The previous import was kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto a = call("PUT", "/linear", Json{{"apiKey", kNewKey}}.dump());
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(errorOf(a), c.error);
    // Both flags are cleared so that the next case, and the connect after the loop, meet no
    // leftover failure.
    keychain->failReads = false;
    keychain->failWrites = false;
    EXPECT_EQ(storedKey(), kKey);
    EXPECT_EQ(linearIds(), (std::vector<std::string>{"linear-1", "linear-2"}));
  }

  // A connect that succeeds replaces the key and clears the old key's import until the next pull.
  auto a = call("PUT", "/linear", Json{{"apiKey", kNewKey}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"name\":\"Grace\"}\n");
  EXPECT_EQ(storedKey(), kNewKey);
  EXPECT_TRUE(linearIds().empty());
  // Only the user's own task is left: a connect clears the old import and does not pull a new one.
  EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(LinearFront, ImportWithoutAReadableKeyAsksToConnect) {
  auto a = call("POST", "/linear/pull");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(errorOf(a), "Connect Linear first.");
  connectAndImportTwo();
  // The key is still stored but cannot be read, which counts as not connected both for the pull
  // and for the status.
  keychain->failReads = true;
  EXPECT_EQ(errorOf(call("POST", "/linear/pull")), "Connect Linear first.");
  EXPECT_EQ(call("GET", "/linear").body, "{\"connected\":false}\n");
  keychain->failReads = false;
  // The helper emptied the list, so this shows that the refused pull sent nothing to Linear.
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(linearIds().size(), 2u);
}

// Disconnects twice: first with no key and a row written straight into the store, then after a
// real connect and import.
TEST_F(LinearFront, DisconnectRemovesTheKeyAndEveryImportedTask) {
  // Without a stored key it still clears whatever was imported.
  ASSERT_TRUE(
      store->writer()->run("INSERT INTO tasks (id, title, source, updated_at) VALUES ('linear-old', 'x', "
                           "'linear', '2026-01-01T00:00:00.000Z')"));
  EXPECT_EQ(call("DELETE", "/linear").status, 204);
  EXPECT_TRUE(linearIds().empty());

  connectAndImportTwo();
  EXPECT_EQ(call("DELETE", "/linear").status, 204);
  EXPECT_EQ(storedKey(), std::nullopt);
  EXPECT_TRUE(linearIds().empty());
  // The one task left is the user's own; disconnecting removes by source, not the whole list.
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(call("GET", "/linear").body, "{\"connected\":false}\n");
}

TEST_F(LinearFront, AnUnreachableServiceKeepsThePreviousImport) {
  connectAndImportTwo();
  // Another engine front whose Linear address refuses every connection.
  velmora::net::testing::ClosedPort closed;
  std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port());
  // Shares the store, keychain and lock with the fixture's import, so any damage done here would
  // show in the checks below.
  LinearImport elsewhere(*store, keychain, *client, nowhere, linearMu, false);
  auto pulled = elsewhere.pull();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text(), kUnreachable);
  // The new key has a valid form, so the failure comes from the request; the first key must stay
  // stored because the check with Linear comes before the replacement.
  auto connected = elsewhere.connect(kNewKey);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), kUnreachable);
  EXPECT_EQ(storedKey(), kKey);
  EXPECT_EQ(linearIds().size(), 2u);
}

TEST_F(LinearFront, AnImportWaitsForARunningConnect) {
  // Atomic because the hook sets them on the fake's side while the test thread reads them.
  std::atomic<bool> viewerArrived{false}, viewerAnswered{false}, importBeforeConnectEnded{false};
  fake.setBeforeAnswer([&](const std::string& query) {
    if (query == kViewerQuery) {
      viewerArrived = true;
      // Long enough for the import below to reach Linear if the lock did not hold it back.
      std::this_thread::sleep_for(200ms);
      // Set before the answer is sent, and the connect cannot end without that answer. An import
      // query that still finds this false therefore arrived while the connect was running.
      viewerAnswered = true;
    } else if (!viewerAnswered) {
      importBeforeConnectEnded = true;
    }
  });
  // With a key already stored, a pull that did not wait would find it and reach Linear, and the
  // hook would notice. Without one it could stop early at "Connect Linear first." and hide the
  // fault.
  ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kLinearKeyItem, kKey));
  fake.setPages([](const std::string&) { return Answer{200, page({issue("1")}, false, "")}; });
  std::thread connecting([&] { EXPECT_EQ(call("PUT", "/linear", Json{{"apiKey", kKey}}.dump()).status, 200); });
  // The connect holds the lock from before its request until after its answer.
  while (!viewerArrived) std::this_thread::sleep_for(2ms);
  // Sent while the viewer's answer is still held back, so this call has to wait for the lock and
  // returns only after the connect is done.
  auto pulled = call("POST", "/linear/pull");
  connecting.join();
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_FALSE(importBeforeConnectEnded);
  // The order shows here too: a successful connect clears the imported tasks, so this one remains
  // because the pull came second.
  EXPECT_EQ(linearIds(), (std::vector<std::string>{"linear-1"}));
}

// Replaces the base SetUp instead of calling it, since start() must run once, with demo already
// set when the import is built.
class DemoLinearFront : public LinearFront {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(DemoLinearFront, DemoModeNeverReachesLinear) {
  // The body is invalid on purpose: getting the demo sentence shows that the refusal comes before
  // decoding.
  auto put = call("PUT", "/linear", "not even JSON");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(errorOf(put), "Demo mode cannot connect Linear.");
  auto pull = call("POST", "/linear/pull");
  EXPECT_EQ(pull.status, 400);
  EXPECT_EQ(errorOf(pull), "Demo mode cannot access Linear.");
  // Disconnecting stays allowed in demo mode, as it clears only the key and the stored tasks; the
  // empty request list below confirms that Linear was not called.
  EXPECT_EQ(call("DELETE", "/linear").status, 204);
  EXPECT_TRUE(fake.seen().empty());
}
