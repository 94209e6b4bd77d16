// The settings routes, the bridge's start, stop and locator file, and what the bridge answers to
// each kind of request, with the proof that every authorised answer carries.
#include <sys/stat.h>

#include <filesystem>

#include "core/http/router.hpp"
#include "mcp/bridge_proof.hpp"
#include "mcp/tests/agent_fixture.hpp"

using namespace velmora;
using namespace velmora::agenttest;
namespace fs = std::filesystem;

namespace {

// The tests change the manager through its settings route or its setters and then look at the JSON
// reply, the locator file and the bridge's answers over HTTP. The locator ties these together: a
// start writes the bridge's address, token and proof key into it, and a stop or close removes it.
// A test therefore has to switch the service on before it reads the locator or calls the bridge,
// and has to read it again after each start.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Settings : public AgentTest {
 protected:
  // A new router is built for each request and served without a socket. What lasts from one call
  // to the next lives in the manager, so a test can check the effect of one update through a later
  // request.
  http::InProcessAnswer route(const std::string& method, const std::string& body = "") {
    http::Router router;
    manager->routes(router);
    return router.serveInProcess(method, "/mcp/settings", body);
  }
  Json put(const std::string& body, int status = 200) {
    auto a = route("PUT", body);
    EXPECT_EQ(a.status, status) << body << " -> " << a.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
    // throwing, so the status check above still reports the body.
    return Json::parse(a.body, nullptr, false);
  }
  fs::path locatorFile() { return dir / "data" / "mcp-locator.json"; }
  unsigned mode(const fs::path& p) {
    // lstat looks at a link itself and not at its target. The mask drops the file type bits, so a
    // regular file with mode 0100600 comes out as 0600.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

}  // namespace

TEST_F(Settings, AFreshEngineIsOffAndNamesTheCommandAnAgentStarts) {
  auto a = route("GET");
  ASSERT_EQ(a.status, 200);
  auto s = Json::parse(a.body);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["writeEnabled"], false);
  EXPECT_EQ(s["remoteEnabled"], false);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["remoteStatus"], "disconnected");
  EXPECT_EQ(s["args"], Json::array({"--mcp", "--data-dir", (dir / "data").string()}));
  EXPECT_TRUE(fs::path(s["command"].get<std::string>()).is_absolute());
  // The ready-made client configuration has to name the same command and arguments as the separate
  // members, or an agent set up from it would start something else.
  EXPECT_EQ(s["config"]["mcpServers"]["velmora"]["command"], s["command"]);
  EXPECT_EQ(s["config"]["mcpServers"]["velmora"]["args"], s["args"]);
  // Member order is part of the reply.
  EXPECT_EQ(a.body.find("{\"writeEnabled\":"), 0u) << a.body;

  // The token is looked up when the route is asked: once there is one, the same switched-off
  // manager reports "disabled" instead of "disconnected".
  hostedToken = "hosted-token-value";
  EXPECT_EQ(Json::parse(route("GET").body)["remoteStatus"], "disabled");
}

TEST_F(Settings, UpdatesNeedAMemberAndApplyInOrder) {
  // A null member counts as absent, so it is refused just like an empty object.
  for (const char* body : {"{}", "{\"enabled\": null}"}) {
    auto a = route("PUT", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Json::parse(a.body)["error"], "invalid request");
  }
  // An unknown member refuses the whole update before any of it is applied: the valid "enabled"
  // beside it must not start the bridge, as the missing locator shows.
  EXPECT_EQ(route("PUT", "{\"enabled\": true, \"other\": 1}").status, 400);
  EXPECT_FALSE(fs::exists(locatorFile()));

  auto refused = put("{\"remoteEnabled\": true}", 400);
  EXPECT_EQ(refused["error"], "invalid request: connect your Brisel account before enabling remote MCP");
  EXPECT_FALSE(manager->remoteEnabled());
  // Steps before a failing one stay done.
  put("{\"enabled\": true, \"remoteEnabled\": true}", 400);
  EXPECT_TRUE(manager->enabled());
  EXPECT_TRUE(fs::exists(locatorFile()));

  // The write setting is stored even though the same update switches the service off; the two do
  // not depend on each other.
  auto s = put("{\"enabled\": false, \"writeEnabled\": true}");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["writeEnabled"], true);
  EXPECT_FALSE(fs::exists(locatorFile()));
  EXPECT_FALSE(fs::exists(locatorFile().string() + ".tmp"));
}

TEST_F(Settings, EachStartDrawsANewPortAndTokenAndTheOldOnesStopWorking) {
  put("{\"enabled\": true}");
  auto first = locator();
  EXPECT_EQ(mode(locatorFile()), 0600u);
  std::string token = first["token"];
  // A to Z and 2 to 7 form the base32 alphabet at five bits a letter, so 52 letters can hold 256
  // bits. The check below leaves no room for padding.
  EXPECT_EQ(token.size(), 52u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_TRUE(first["url"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(first["url"].get<std::string>().ends_with("/tool"));
  std::uint16_t firstPort = bridgePort();
  EXPECT_EQ(bridge("{\"name\":\"list_tasks\"}", token).status, 200);

  // Enabling a service that is already on restarts it rather than doing nothing.
  put("{\"enabled\": true}");
  auto second = locator();
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_NE(bridgePort(), firstPort);
  // Zero is no HTTP status: nothing answers on the old port any more. The next line tries the old
  // token on the new port, where it is turned away with 401.
  EXPECT_EQ(testclient::call(firstPort, "POST", "/tool", token, "{\"name\":\"list_tasks\"}").status, 0);
  EXPECT_EQ(bridge("{\"name\":\"list_tasks\"}", token).status, 401);

  manager->close();
  EXPECT_FALSE(fs::exists(locatorFile()));
  EXPECT_TRUE(manager->enabled()) << "closing keeps the setting for the next start";
}

TEST_F(Settings, TheLocatorIsWrittenPrivatelyWhateverWasLeftBehind) {
  fs::create_directories(dir / "data");
  {
    std::ofstream(locatorFile().string() + ".tmp") << "old";
    // Renaming this file over the locator with its old mode would leave the token readable by
    // everybody, so the start must end with mode 0600 whatever the leftover allowed.
    fs::permissions(locatorFile().string() + ".tmp", fs::perms::all);
  }
  ASSERT_TRUE(manager->setEnabled(true));
  EXPECT_EQ(mode(locatorFile()), 0600u);
  EXPECT_FALSE(fs::exists(locatorFile().string() + ".tmp"));
  ASSERT_TRUE(manager->setEnabled(false));

  // A link in place of the locator is replaced; its target stays as it was.
  std::ofstream(dir / "elsewhere") << "target";
  // Writing through the link would put the token into the other file. The start has to replace the
  // link itself, which leaves "target" untouched.
  fs::create_symlink(dir / "elsewhere", locatorFile());
  ASSERT_TRUE(manager->setEnabled(true));
  EXPECT_FALSE(fs::is_symlink(locatorFile()));
  EXPECT_EQ(slurp(dir / "elsewhere"), "target");
  ASSERT_TRUE(manager->setEnabled(false));

  // A link in place of the temporary file stops the start.
  fs::create_symlink(dir / "elsewhere", locatorFile().string() + ".tmp");
  EXPECT_FALSE(manager->setEnabled(true));
  // A failed start leaves the service off and no locator behind, so an agent is not pointed at a
  // bridge that does not run.
  EXPECT_FALSE(manager->enabled());
  EXPECT_FALSE(fs::exists(locatorFile()));
  EXPECT_EQ(slurp(dir / "elsewhere"), "target");
}

TEST_F(Settings, ALeftoverLocatorIsRemovedWhileTheServiceIsOff) {
  fs::create_directories(dir / "data");
  std::ofstream(locatorFile()) << R"({"url":"http://127.0.0.1:9/tool","token":"x"})";
  // This manager was not started, so the file can only stand for an earlier run; the call removes
  // it without a stop taking place.
  manager->clearLocator();
  EXPECT_FALSE(fs::exists(locatorFile()));
}

TEST_F(Settings, TheBridgeAnswersOnlyAuthorisedToolRequestsAndProvesEachAnswer) {
  ASSERT_TRUE(manager->setEnabled(true));
  std::string token = locator()["token"], key = locator()["proofKey"];
  // The key that proves answers is its own secret: holding the token is not enough to forge one.
  ASSERT_EQ(key.size(), 52u);
  ASSERT_NE(key, token);
  struct Case {
    const char* name;
    std::string method, target, body, token;
    int status;
    std::string text;  // plain-text answers
  };
  const std::string valid = R"({"name":"list_accounts","arguments":{}})";
  // The wrong token drops the first letter and adds one at the end, so it keeps its length and
  // differs only in content. Sending two objects in one body checks that the parser does not stop
  // after the first.
  for (const Case& c : std::vector<Case>{
           {"GET", "GET", "/tool", "", token, 404, "404 page not found\n"},
           {"trailing slash", "POST", "/tool/", valid, token, 404, "404 page not found\n"},
           {"no token", "POST", "/tool", valid, "", 401, "unauthorized\n"},
           {"wrong token", "POST", "/tool", valid, token.substr(1) + "A", 401, "unauthorized\n"},
           {"65537 bytes", "POST", "/tool", R"({"name":"list_accounts","arguments":")" + std::string(65537, 'a') + "\"}",
            token, 400, "invalid tool request\n"},
           {"two objects", "POST", "/tool", valid + valid, token, 400, "invalid tool request\n"},
           {"extra member", "POST", "/tool", R"({"name":"list_tasks","id":1})", token, 400, "invalid tool request\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto a = bridge(c.body, c.token, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text);
    // The two headers are expected on refusals as well, the 404 and 401 answers included.
    EXPECT_EQ(a.headers["cache-control"], "no-store");
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
    // Only answers to holders of the token are proven, each for the request it answers (a body
    // over the cap arrives as none).
    std::string arrived = c.body.size() > 65536 ? "" : c.body;
    // Of these refusals only the 400 answers carry a proof. The 404 answers go without one even
    // though their token is right.
    if (c.status == 400)
      EXPECT_EQ(a.headers["x-velmora-proof"], bridgeProof(key, "", arrived, a.status, a.body));
    else
      EXPECT_EQ(a.headers.count("x-velmora-proof"), 0u);
  }

  auto ok = bridge(valid, token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body).size(), 2u);
  EXPECT_EQ(ok.headers["x-velmora-proof"], bridgeProof(key, "", valid, 200, ok.body));
  // Each of these four lines changes one input of the proof: the key, the second argument, the
  // status or the request body. A proof that still matched would not bind that input, and an
  // answer could then be passed off as the reply to something else.
  EXPECT_NE(ok.headers["x-velmora-proof"], bridgeProof(token, "", valid, 200, ok.body));
  EXPECT_NE(ok.headers["x-velmora-proof"], bridgeProof(key, "other", valid, 200, ok.body));
  EXPECT_NE(ok.headers["x-velmora-proof"], bridgeProof(key, "", valid, 201, ok.body));
  EXPECT_NE(ok.headers["x-velmora-proof"], bridgeProof(key, "", R"({"name":"list_tasks","arguments":{}})", 200, ok.body));

  // Once a request is well formed, errors come back as JSON with an "error" member. This 404 means
  // the thread was not found, unlike the plain-text 404 for a wrong path.
  auto missing = bridge(R"({"name":"get_email","arguments":{"threadId":"none"}})", token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"], "not found");
  // Tool names are matched with their case: LIST_TASKS is unknown although list_tasks exists.
  auto unknown = bridge(R"({"name":"LIST_TASKS"})", token);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "invalid request: unknown MCP tool");
}
