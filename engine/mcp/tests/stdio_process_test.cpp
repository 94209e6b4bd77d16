// `velmora-engine --mcp` as a process: the locator checks at start, the protocol on its standard
// streams (versions, ping, unknown methods, malformed lines, nothing else on standard output),
// proxies ignored, and what happens to the locator and to calls when the engine goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/store/tests/test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/test_client.hpp"

using namespace velmora::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;
// No socket exists at this path, so a child given this address finds no session bus, and a run
// does not depend on the desktop session of whoever starts it.
constexpr const char* kNoBus = "unix:path=/nonexistent/velmora-test-bus";
constexpr const char* kApiToken = "APITOKEN234567APITOKEN2345";
// 26 + 26 = 52 characters, capitals and digits. The locator cases below keep this form and vary
// it: 31 characters, 60 characters and lower case are each refused.
const std::string kGoodToken = std::string(26, 'A') + std::string(26, '7');
// Has to differ from kGoodToken, because a locator whose proof key equals its token is refused
// (the case "proof key is the token").
const std::string kGoodProofKey = std::string(26, 'B') + std::string(26, '6');

// A loopback listener that counts connections and answers each with a fixed reply.
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, which port() then reports. A fixed port is for taking
  // over the port of an engine that is gone. A failed bind does not throw; a caller that depends
  // on the port has to ask bound().
  explicit Listener(std::string reply, std::uint16_t port = 0) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind succeed while earlier connections on that port are still in
    // TIME_WAIT, as can happen when the port belonged to a bridge a moment ago.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    // Reads the address back from the socket, since with port 0 the number is known only after the
    // bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket, reply_ and port_ are set, because the thread reads fd_ and
    // reply_ without a lock. It serves one connection at a time: one read, the fixed reply, close.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failing accept is the way out of the loop; the destructor brings it about by shutting
        // the socket down.
        if (c < 0) return;
        // Counted before anything is read, so a connection that sends nothing is counted as well.
        // Tests that expect zero rely on this.
        ++connections;
        char buf[65536];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread out of a blocking accept, which a close alone does not do on
  // Linux. Without it the join below would wait forever.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must come before the members go: destroying a std::thread that is still joinable ends the
    // program, and the thread uses reply_ and fd_ until it returns.
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  // Atomic because the accepting thread adds to it while the test thread reads it.
  std::atomic<int> connections{0};

 private:
  std::string reply_;
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string slurpLocator(const std::string& dataDir);

// A file that cannot be opened gives an empty string, not an error. Reading up to the end of the
// stream also suits /proc files, which report a size of zero.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The forging stranger of forging_bridge.py on `port`, run as `uid` (nothing: this user). The
// script goes on the command line, so another user needs no access to the source tree.
std::unique_ptr<ChildProcess> forgingBridge(std::uint16_t port, std::optional<uid_t> uid) {
  std::vector<std::string> args;
  std::string program = "/usr/bin/python3";
  if (uid) {
    // setpriv changes user and group, drops the supplementary groups and then runs the
    // interpreter, which is why the interpreter's path becomes an argument here. Changing to
    // another user this way needs root.
    program = "/usr/bin/setpriv";
    args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups", "/usr/bin/python3"};
  }
  args.insert(args.end(), {"-c", fileText(FORGING_BRIDGE), std::to_string(port)});
  auto p = std::make_unique<ChildProcess>(ChildOptions{program, args, {{"PATH", "/usr/bin:/bin"}}});
  // Waits until the script reports that it listens, so that no call is made before the port is
  // taken. The check below does not stop the test; a caller that needs the stranger has to look at
  // HasFailure().
  auto ready = p->readLine(std::chrono::seconds(10));
  EXPECT_EQ(ready.value_or(""), "listening\n") << p->allStderr();
  return p;
}

// What the stranger was sent, one text per request.
std::vector<std::string> receivedBy(ChildProcess& stranger, int& accepted) {
  std::vector<std::string> out;
  std::istringstream lines(stranger.restOfStdout());
  // Connections and requests are counted apart: "accepted" lines go into this number, "received"
  // lines into the returned list. A connection that carried no bytes can thus still be noticed.
  accepted = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "accepted") ++accepted;
    if (!line.starts_with("received ")) continue;
    // "received " is 9 characters long; the rest of the line is the request in hexadecimal.
    std::string hex = line.substr(9), bytes;
    // Two digits make one byte, so "4745" becomes "GE". The bound i + 1 < size leaves out a single
    // digit at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(bytes);
  }
  return out;
}
std::string locatorText(const std::string& url, const std::string& token, const std::string& proofKey = kGoodProofKey);

class AgentProcess : public ::testing::Test {
 protected:
  // Writing to a child that has already exited would otherwise kill the whole test program with
  // SIGPIPE; ignored, the write fails with an error instead.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  TempDir tmp;
  // Numbers the directories made within one test, so that engines and locator cases do not share a
  // data directory.
  int runs = 0;

  // HOME lies in the temporary directory, so paths that a child derives from it stay out of the
  // real home of the user running the tests.
  Env baseEnv(const std::string& dataDir) const {
    return {{"HOME", tmp.path.string()}, {"DBUS_SESSION_BUS_ADDRESS", kNoBus}, {"VELMORA_DATA_DIR", dataDir}};
  }
  // The same binary plays both parts: without arguments it runs as the engine, with --mcp as the
  // agent's side.
  std::unique_ptr<ChildProcess> start(Env env, std::vector<std::string> args = {}) {
    return std::make_unique<ChildProcess>(ChildOptions{ENGINE_BINARY, std::move(args), std::move(env)});
  }

  // A demo engine with agent access and writes on; `dataDir` is set to its directory.
  std::unique_ptr<ChildProcess> engineWithAgentAccess(std::string& dataDir, int& port) {
    dataDir = (tmp.path / ("engine-" + std::to_string(++runs))).string();
    Env env = baseEnv(dataDir);
    env["VELMORA_SEED"] = "1";
    env["VELMORA_FAKE_KEYCHAIN"] = "1";
    env["VELMORA_TOKEN"] = kApiToken;
    auto engine = start(env);
    // The engine's first line on standard output carries its port, so reading it also waits until
    // the engine is up.
    auto line = engine->readLine();
    std::smatch m;
    // Anchored at the start of the line: {"port":40123, followed by more members gives 40123 as
    // the first group.
    static const std::regex shape(R"re(^\{"port":([0-9]+),)re");
    if (!line || !std::regex_search(*line, m, shape)) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is only
      // recorded and the engine handed back. The port is then left as the caller set it, which is
      // why callers check HasFailure() before they go on.
      ADD_FAILURE() << "no handshake: " << engine->allStderr();
      return engine;
    }
    port = std::stoi(m[1]);
    // Switches agent access and writes on with the token the engine was started with. Callers read
    // the locator as soon as this helper returns, so they count on the file being there once the
    // answer has come.
    auto a = testclient::call(static_cast<std::uint16_t>(port), "PUT", "/mcp/settings", kApiToken,
                              R"({"enabled":true,"writeEnabled":true})");
    EXPECT_EQ(a.status, 200) << a.body;
    return engine;
  }

  std::unique_ptr<ChildProcess> agent(const std::string& dataDir, Env extra = {}) {
    Env env = baseEnv(dataDir);
    // Values in extra replace those of baseEnv under the same name.
    for (auto& [k, v] : extra) env[k] = v;
    return start(env, {"--mcp", "--data-dir", dataDir});
  }

  // Sends one message and reads the one line that answers it.
  static Json exchange(ChildProcess& p, const Json& message) {
    // dump() without an indent escapes line breaks inside strings, so the message is exactly one
    // line and the added line break ends it.
    p.writeStdin(message.dump() + "\n");
    auto line = p.readLine(std::chrono::seconds(20));
    // No line in time gives a null value, and a line that is not JSON gives a discarded value,
    // since parse is told not to throw. The helper reports neither; that is left to the caller's
    // expectations.
    if (!line) return Json();
    return Json::parse(*line, nullptr, false);
  }
  static Json initialize(ChildProcess& p, const std::string& version = "2025-06-18") {
    // Uses id 1; the calls that follow in these tests take other ids.
    auto r = exchange(p, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                              {"params", {{"protocolVersion", version}, {"capabilities", Json::object()},
                                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    // Sent after the answer has been read. It is a notification, so nothing is read for it;
    // reading a line here would take the answer meant for the next exchange.
    p.writeStdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    return r;
  }
  static Json callTool(ChildProcess& p, int id, const std::string& name, Json arguments) {
    return exchange(p, Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                            {"params", {{"name", name}, {"arguments", std::move(arguments)}}}});
  }
  // Expects a tool result with at least one content element. A const Json does not create missing
  // members, so a protocol error, which has "error" in place of "result", must not be passed in.
  static std::string text(const Json& result) { return result["result"]["content"][0]["text"].get<std::string>(); }

  void writeLocator(const fs::path& dir, const std::string& content, fs::perms perms) {
    fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of this statement, so the content is written out
    // and the file closed before its mode changes.
    std::ofstream(dir / "mcp-locator.json") << content;
    // Set explicitly, so that the umask of the test run does not decide the mode the locator
    // checks look at.
    fs::permissions(dir / "mcp-locator.json", perms);
  }
};

std::string slurpLocator(const std::string& dataDir) {
  // A missing locator gives empty text, on which Json::parse in the callers throws.
  std::ifstream in(fs::path(dataDir) / "mcp-locator.json");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string locatorText(const std::string& url, const std::string& token, const std::string& proofKey) {
  // The values are written as given, without any check, so the same helper also makes locators
  // that must be refused.
  return Json{{"url", url}, {"token", token}, {"proofKey", proofKey}}.dump();
}

}  // namespace

// Each case prepares its own directory and starts an agent on it. Nothing needs to listen on port
// 9: a refused locator ends the process at once, and an accepted one is followed by the end of
// input without any tool call.
TEST_F(AgentProcess, TheLocatorIsCheckedOnTheOpenFileBeforeAnythingIsServed) {
  // Mode 0600, the one the accepted cases use. The two mode cases add a single read bit each,
  // giving 0640 and 0604.
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const std::string good = locatorText("http://127.0.0.1:9/tool", kGoodToken);
  struct Case {
    const char* name;
    // Gets a path that does not exist yet and has to create the directory itself.
    std::function<void(const fs::path&)> prepare;
    std::string message;  // empty: accepted, serves until standard input ends
  };
  // The refusals differ by what is wrong: "permissions" for the mode, the owner or something that
  // is no plain file, "locator file" for one that is too long, and "invalid MCP locator" for its
  // content. An absent file gets the message about a running Velmora.
  std::vector<Case> cases{
      {"missing", [](const fs::path& d) { fs::create_directories(d); }, "Velmora must be running with MCP enabled"},
      {"mode 0640", [&](const fs::path& d) { writeLocator(d, good, owner | fs::perms::group_read); }, "unsafe MCP locator permissions"},
      {"mode 0604", [&](const fs::path& d) { writeLocator(d, good, owner | fs::perms::others_read); }, "unsafe MCP locator permissions"},
      {"symbolic link", [&](const fs::path& d) {
         // The target is a good file with the right mode, so the link itself is the sole ground
         // for refusing it.
         writeLocator(d / "real", good, owner);
         fs::create_symlink(d / "real" / "mcp-locator.json", d / "mcp-locator.json");
       }, "unsafe MCP locator permissions"},
      {"FIFO", [](const fs::path& d) {
         // A blocking open of a FIFO for reading waits for a writer, and none comes here. The
         // expected exit therefore also shows that the agent does not hang on such a file.
         fs::create_directories(d);
         ::mkfifo((d / "mcp-locator.json").c_str(), 0600);
       }, "unsafe MCP locator permissions"},
      {"directory", [](const fs::path& d) { fs::create_directories(d / "mcp-locator.json"); }, "unsafe MCP locator permissions"},
      {"5000 bytes", [&](const fs::path& d) { writeLocator(d, std::string(5000, ' ') + good, owner); }, "invalid MCP locator file"},
      {"not JSON", [&](const fs::path& d) { writeLocator(d, "url=x", owner); }, "invalid MCP locator"},
      {"token of 31", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool", std::string(31, 'A')), owner); }, "invalid MCP locator"},
      {"token in lower case", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool", std::string(52, 'a')), owner); }, "invalid MCP locator"},
      {"token of 60", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool", std::string(60, 'A')), owner); }, "invalid MCP locator"},
      {"host name", [&](const fs::path& d) { writeLocator(d, locatorText("http://localhost:9/tool", kGoodToken), owner); }, "invalid MCP locator"},
      {"other address", [&](const fs::path& d) { writeLocator(d, locatorText("http://10.0.0.1:9/tool", kGoodToken), owner); }, "invalid MCP locator"},
      {"longer path", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool/x", kGoodToken), owner); }, "invalid MCP locator"},
      {"query", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool?a=1", kGoodToken), owner); }, "invalid MCP locator"},
      {"https", [&](const fs::path& d) { writeLocator(d, locatorText("https://127.0.0.1:9/tool", kGoodToken), owner); }, "invalid MCP locator"},
      {"no proof key", [&](const fs::path& d) { writeLocator(d, Json{{"url", "http://127.0.0.1:9/tool"}, {"token", kGoodToken}}.dump(), owner); }, "invalid MCP locator"},
      {"proof key is the token", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool", kGoodToken, kGoodToken), owner); }, "invalid MCP locator"},
      {"short proof key", [&](const fs::path& d) { writeLocator(d, locatorText("http://127.0.0.1:9/tool", kGoodToken, "B"), owner); }, "invalid MCP locator"},
      {"IPv6 with a zone", [&](const fs::path& d) { writeLocator(d, locatorText("http://[::1%lo]:9/tool", kGoodToken), owner); }, "invalid MCP locator"},
      {"capital scheme and extra member", [&](const fs::path& d) {
         // Written by hand to get the capital scheme and the additional member "pid". Both are
         // accepted: the scheme is compared without regard to case, and an unknown member does no
         // harm.
         writeLocator(d, R"({"url":"HTTP://127.0.0.1:9/tool","token":")" + kGoodToken + R"(","proofKey":")" +
                             kGoodProofKey + R"(","pid":1})", owner);
       }, ""},
      {"IPv6 loopback", [&](const fs::path& d) { writeLocator(d, locatorText("http://[::1]:9/tool", kGoodToken), owner); }, ""},
  };
  // Giving a file to another user takes root, so this case joins the list only then.
  if (::geteuid() == 0)
    cases.push_back({"another owner", [&](const fs::path& d) {
                       writeLocator(d, good, owner);
                       // Inside the lambda a failing ASSERT leaves the lambda alone; the loop
                       // below still runs the case.
                       ASSERT_EQ(::chown((d / "mcp-locator.json").c_str(), 65534, 65534), 0);
                     }, "unsafe MCP locator permissions"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = tmp.path / ("case-" + std::to_string(++runs));
    c.prepare(d);
    auto p = agent(d.string());
    if (c.message.empty()) {
      // With an accepted locator the agent serves until its input ends, so without this the wait
      // would not return. In the refused cases the input stays open, which shows that the process
      // exits by itself.
      p->closeStdin();
      EXPECT_EQ(p->wait(), 0) << p->allStderr();
    } else {
      EXPECT_EQ(p->wait(), 1);
      std::string err = p->allStderr();
      // The space in front and the line break behind pin down the whole message: "invalid MCP
      // locator" does not match a line that ends in "invalid MCP locator file". What stands before
      // the space is not checked.
      EXPECT_TRUE(err.ends_with(" " + c.message + "\n")) << err;
    }
    // Standard output belongs to the protocol, so it stays empty whether the locator was accepted
    // or refused.
    EXPECT_EQ(p->restOfStdout(), "");
  }
}

TEST_F(AgentProcess, TheProtocolLinesAreAnsweredAndNothingElseIsWritten) {
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  // Turns a failure recorded by the helper into a stop; without it the test would go on with port
  // 0.
  ASSERT_FALSE(HasFailure());
  for (std::string version : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "1999-01-01", "2025-11-26"}) {
    SCOPED_TRACE(version);
    auto p = agent(dataDir);
    auto init = initialize(*p, version);
    // Four of the versions come back as asked. The other two get 2025-11-25, whether they lie
    // before it (1999-01-01) or one day after it (2025-11-26).
    std::string expected = version.starts_with("1999") || version == "2025-11-26" ? "2025-11-25" : version;
    EXPECT_EQ(init["result"]["protocolVersion"], expected);
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "velmora"}, {"version", "1.0.0"}}));
    // Pins the length of the instructions, so a change to that text has to be made here too.
    EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 525u);
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0);
  }

  auto p = agent(dataDir);
  initialize(*p);
  // The id is a string here and has to come back as a string, not as a number.
  EXPECT_EQ(exchange(*p, Json{{"jsonrpc", "2.0"}, {"id", "p-1"}, {"method", "ping"}}),
            Json({{"jsonrpc", "2.0"}, {"id", "p-1"}, {"result", Json::object()}}));
  auto unknown = exchange(*p, Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "resources/list"}});
  EXPECT_EQ(unknown["id"], 7);
  // The JSON-RPC code for a method that is not found.
  EXPECT_EQ(unknown["error"]["code"], -32601);
  // Cut off after "method": but ended with a line break, so the reader gets a complete line that
  // is not valid JSON. The answer is the parse error -32700 with a null id, although 8 stands in
  // the text.
  p->writeStdin("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\n");
  auto malformed = Json::parse(p->readLine().value_or(""), nullptr, false);
  EXPECT_EQ(malformed["error"]["code"], -32700);
  EXPECT_TRUE(malformed["id"].is_null());
  auto listed = exchange(*p, Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/list"}});
  // Changes whenever a tool is added or removed.
  ASSERT_EQ(listed["result"]["tools"].size(), 20u);
  auto accounts = callTool(*p, 10, "list_accounts", Json::object());
  EXPECT_FALSE(accounts["result"].contains("isError")) << accounts.dump();
  // The tool's answer is JSON inside a text member, hence the second parse.
  EXPECT_TRUE(Json::parse(text(accounts)).is_array());
  // A notification gets no answer; the session ends cleanly with standard input.
  p->writeStdin(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})" "\n");
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
  // Nothing may be left over: an answer to the notification, or any stray output, would show up
  // here.
  EXPECT_EQ(p->restOfStdout(), "");
}

TEST_F(AgentProcess, ProxySettingsNeverSeeTheBridgeTraffic) {
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  ASSERT_FALSE(HasFailure());
  // The reply looks like an empty account list, so a call sent through the proxy could pass for a
  // good one. That is why the test counts connections as well as looking at the answers.
  Listener trap("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
  // HTTP clients differ in whether they read the names in small or in capital letters, so both
  // spellings point at the trap.
  auto p = agent(dataDir, {{"http_proxy", proxy}, {"HTTP_PROXY", proxy}, {"https_proxy", proxy},
                           {"HTTPS_PROXY", proxy}, {"ALL_PROXY", proxy}, {"all_proxy", proxy}});
  initialize(*p);
  auto accounts = callTool(*p, 2, "list_accounts", Json::object());
  EXPECT_FALSE(accounts["result"].contains("isError")) << accounts.dump();
  auto task = callTool(*p, 3, "create_task", {{"requestId", "req-proxy-1"}, {"task", {{"title", "T"}, {"status", "todo"}}}});
  EXPECT_EQ(Json::parse(text(task))["status"], "completed") << task.dump();
  EXPECT_EQ(trap.connections.load(), 0);
}

TEST_F(AgentProcess, AnEngineThatGoesAwayLeavesNoLocatorToTrust) {
  // Stopped by a signal, the engine runs its stopping steps and removes the locator.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::string dataDir;
    int port = 0;
    auto engine = engineWithAgentAccess(dataDir, port);
    // Checked before the signal, so that the absence below means the file was removed and not that
    // it was never written.
    ASSERT_TRUE(fs::exists(fs::path(dataDir) / "mcp-locator.json"));
    ::kill(engine->pid(), signal);
    EXPECT_EQ(engine->wait(), 0) << engine->allStderr();
    EXPECT_FALSE(fs::exists(fs::path(dataDir) / "mcp-locator.json"));
  }

  // A killed engine leaves its locator; whatever owns that port later is not trusted.
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  // Read while the engine lives; the stranger below has to bind exactly this port.
  auto url = Json::parse(slurpLocator(dataDir))["url"].get<std::string>();
  std::uint16_t bridgePort = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  engine->kill();
  // Waits for the process to be gone, so that its port is free when the stranger binds it.
  engine->wait();
  ASSERT_TRUE(fs::exists(fs::path(dataDir) / "mcp-locator.json"));
  {
    // This agent starts and answers initialize although nothing listens on the bridge's port; the
    // absence shows only when a tool is called. The block ends before the stranger takes the port.
    auto p = agent(dataDir);
    initialize(*p);
    auto gone = callTool(*p, 2, "list_accounts", Json::object());
    EXPECT_EQ(text(gone), "Velmora desktop engine is no longer available");
    EXPECT_EQ(gone["result"]["isError"], true);
    p->closeStdin();
    p->wait();
  }
  Listener stranger("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]", bridgePort);
  // Without the old port the refusals below would only repeat the case where nobody listens.
  ASSERT_TRUE(stranger.bound());
  auto p = agent(dataDir);
  initialize(*p);
  EXPECT_EQ(text(callTool(*p, 2, "list_accounts", Json::object())), "Velmora desktop engine is no longer available");
  // A write gets a different text from a read: the request went out, so whether it took effect is
  // unknown, and the caller is told to look before acting again.
  EXPECT_EQ(text(callTool(*p, 3, "create_task", {{"requestId", "req-stranger"}, {"task", {{"title", "T"}, {"status", "todo"}}}})),
            "Brisel write receipt unavailable; inspect the target before another action");
  // One connection per tool call: both calls reached the stranger, neither was repeated, and
  // initialize opened none.
  EXPECT_EQ(stranger.connections.load(), 2);
}

TEST_F(AgentProcess, AStartWithAgentAccessOffRemovesALeftoverLocator) {
  std::string dataDir = (tmp.path / "leftover").string();
  writeLocator(dataDir, locatorText("http://127.0.0.1:9/tool", kGoodToken),
               fs::perms::owner_read | fs::perms::owner_write);
  Env env = baseEnv(dataDir);
  env["VELMORA_SEED"] = "1";
  env["VELMORA_FAKE_KEYCHAIN"] = "1";
  // No settings request follows, so agent access stays off in this engine.
  auto engine = start(env);
  // Waits for the handshake line; the leftover locator has to be gone by the time the engine
  // announces its port.
  ASSERT_TRUE(engine->readLine()) << engine->allStderr();
  EXPECT_FALSE(fs::exists(fs::path(dataDir) / "mcp-locator.json"));
}

TEST_F(AgentProcess, WithoutAHomeNoSharedFolderIsSearchedForALocator) {
  fs::path shared = tmp.path / "shared";
  writeLocator(shared / "dev.velmora.local", locatorText("http://127.0.0.1:9/tool", kGoodToken),
               fs::perms::owner_read | fs::perms::owner_write);
  // Builds its environment by hand, since baseEnv would set HOME and the data directory. The one
  // locator that could be found lies under TMPDIR and is valid, so using it would keep the agent
  // waiting for input instead of ending with 1.
  auto p = start({{"TMPDIR", shared.string()}, {"DBUS_SESSION_BUS_ADDRESS", kNoBus}}, {"--mcp"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_TRUE(p->allStderr().ends_with(" Velmora must be running with MCP enabled\n")) << p->allStderr();
  EXPECT_EQ(p->restOfStdout(), "");
}

TEST_F(AgentProcess, AnswersProvenWithTheTokenAStrangerReceivedAreRefused) {
  // The engine is killed and its locator stays; a process of this same user takes the port and
  // proves its answers with the bearer token it is sent.
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  ASSERT_FALSE(HasFailure());
  Json locator = Json::parse(slurpLocator(dataDir));
  std::string proofKey = locator["proofKey"];
  ASSERT_EQ(proofKey.size(), 52u);
  // The token travels with the requests. A proof key equal to it would reach whoever receives one,
  // and the rest of the test would show nothing.
  ASSERT_NE(proofKey, locator["token"].get<std::string>());
  auto p = agent(dataDir);
  initialize(*p);
  // Shows that the session works before the engine goes, so the later refusals come from the
  // change of listener. The same agent process lives through that change.
  EXPECT_FALSE(callTool(*p, 2, "list_accounts", Json::object())["result"].contains("isError"));
  engine->kill();
  engine->wait();

  // Runs as the same user, so the refusal here rests on the proof and not on who owns the port.
  auto stranger = forgingBridge(portOf(locator["url"]), std::nullopt);
  auto read = callTool(*p, 3, "search_emails", {{"query", "invoice"}});
  EXPECT_EQ(text(read), "Velmora desktop engine is no longer available");
  EXPECT_EQ(read["result"]["isError"], true);
  auto write = callTool(*p, 4, "create_task", {{"requestId", "req-forged"}, {"task", {{"title", "T"}, {"status", "todo"}}}});
  EXPECT_EQ(text(write), "Brisel write receipt unavailable; inspect the target before another action");
  int accepted = 0;
  auto received = receivedBy(*stranger, accepted);
  // Both requests did arrive, so the loop below has something to look at; an empty list would pass
  // it without checking anything.
  ASSERT_EQ(received.size(), 2u);
  for (const std::string& request : received) EXPECT_EQ(request.find(proofKey), std::string::npos) << request;
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(AgentProcess, AProvenAnswerToAnotherRequestIsRefused) {
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  ASSERT_FALSE(HasFailure());
  Json locator = Json::parse(slurpLocator(dataDir));
  const std::string readRefused = "Velmora desktop engine is no longer available";
  const std::string writeRefused = "Brisel write receipt unavailable; inspect the target before another action";
  // In each case the agent asks for one call while the relay passes another to the real bridge.
  // The answer that comes back is properly proven, but for the wrong request.
  struct Case {
    const char* name;
    std::string tool;
    Json arguments;
    std::string instead;  // what the relay sends the bridge in the request's place
    std::string refusal;
  } cases[] = {
      {"another tool's answer", "search_emails", {{"query", "invoice"}}, R"({"arguments":{},"name":"list_accounts"})",
       readRefused},
      {"other arguments under the same request id", "create_task",
       {{"requestId", "req-relay-01"}, {"task", {{"title", "Asked"}, {"status", "todo"}}}},
       R"({"arguments":{"requestId":"req-relay-01","task":{"status":"todo","title":"Swapped"}},"name":"create_task"})",
       writeRefused},
      {"another write's receipt", "create_task",
       {{"requestId", "req-relay-02"}, {"task", {{"title", "Asked"}, {"status", "todo"}}}},
       R"({"arguments":{"requestId":"req-relay-03","task":{"status":"todo","title":"Other"}},"name":"create_task"})",
       writeRefused},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands between agent and bridge: it is told the bridge's port and the body to put in, and
    // prints the port it listens on itself.
    auto relay = std::make_unique<ChildProcess>(
        ChildOptions{"/usr/bin/python3",
                     {"-c", fileText(SWAPPING_RELAY), std::to_string(portOf(locator["url"])), c.instead},
                     {{"PATH", "/usr/bin:/bin"}}});
    auto ready = relay->readLine(std::chrono::seconds(10)).value_or("");
    ASSERT_TRUE(ready.starts_with("listening ")) << ready << relay->allStderr();
    std::string relayDir = (tmp.path / ("relayed-" + std::to_string(++run))).string();
    // Keeps the real token and proof key and changes the port alone, so the bridge accepts the
    // relayed request and the agent checks the answer with the right key. From "listening
    // 40123\n", 16 characters, substr(10, 5) takes "40123".
    writeLocator(relayDir,
                 locatorText("http://127.0.0.1:" + ready.substr(10, ready.size() - 11) + "/tool", locator["token"],
                             locator["proofKey"]),
                 fs::perms::owner_read | fs::perms::owner_write);
    auto p = agent(relayDir);
    initialize(*p);
    auto answer = callTool(*p, 2, c.tool, c.arguments);
    EXPECT_EQ(text(answer), c.refusal) << answer.dump();
    EXPECT_EQ(answer["result"]["isError"], true);
    // The bridge did answer the relay's request, with its proof.
    EXPECT_EQ(relay->readLine(std::chrono::seconds(10)).value_or(""), "swapped\n");
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0);
    relay->kill();
  }
}

TEST_F(AgentProcess, AnotherUsersListenerOnTheOldPortIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the stranger as another user";
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  ASSERT_FALSE(HasFailure());
  // Read before the restart, because the locator then names the new port. The agent below also
  // starts while the old one is in force.
  std::uint16_t oldPort = portOf(Json::parse(slurpLocator(dataDir))["url"]);
  auto p = agent(dataDir);
  initialize(*p);
  // The bridge restarts on a new port; another user's process takes the old one.
  auto restarted = testclient::call(static_cast<std::uint16_t>(port), "PUT", "/mcp/settings", kApiToken, R"({"enabled":true})");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  // If the bridge came back on the same port, the stranger could not take it and the test would
  // mean nothing.
  ASSERT_NE(portOf(Json::parse(slurpLocator(dataDir))["url"]), oldPort);
  auto stranger = forgingBridge(oldPort, 65534);
  // Stops here if the stranger did not get as far as listening, since an empty record would
  // otherwise look like success.
  ASSERT_FALSE(HasFailure());

  auto read = callTool(*p, 2, "search_emails", {{"query", "invoice"}});
  EXPECT_EQ(text(read), "Velmora desktop engine is no longer available");
  EXPECT_EQ(read["result"]["isError"], true);
  auto write = callTool(*p, 3, "create_task", {{"requestId", "req-stranger-2"}, {"task", {{"title", "T"}, {"status", "todo"}}}});
  // The write gets the same text as the read, not the one about a receipt: nothing was sent, so
  // there is no outcome to be unsure of.
  EXPECT_EQ(text(write), "Velmora desktop engine is no longer available");
  int accepted = 0;
  EXPECT_TRUE(receivedBy(*stranger, accepted).empty());
  // Stronger than having received no request: the stranger did not report a single connection.
  EXPECT_EQ(accepted, 0);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(AgentProcess, ConnectionsWithoutTheTokenLeaveTheBridgeToTheAgent) {
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  ASSERT_FALSE(HasFailure());
  std::uint16_t bridgePort = portOf(Json::parse(slurpLocator(dataDir))["url"]);
  std::vector<int> held;
  // Seventy token-less requests, each connection then left open: every one is closed after its answer.
  for (int i = 0; i < 70; ++i) {
    int fd = testclient::connectTo(bridgePort);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // Reads until the other side closes, so the loop ends only if the bridge does so after its
    // answer. This side keeps its descriptor open until the end of the test.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << i << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << i;
  }
  // And seventy that say nothing at all, held open.
  for (int i = 0; i < 70; ++i) held.push_back(testclient::connectTo(bridgePort));
  // Starts with 140 connections made and still held on this side, so the agent has to get through
  // in spite of them.
  auto p = agent(dataDir);
  initialize(*p);
  auto accounts = callTool(*p, 2, "list_accounts", Json::object());
  EXPECT_FALSE(accounts["result"].contains("isError")) << accounts.dump();
  auto task = callTool(*p, 3, "create_task", {{"requestId", "req-after-flood"}, {"task", {{"title", "T"}, {"status", "todo"}}}});
  EXPECT_EQ(Json::parse(text(task))["status"], "completed") << task.dump();
  // Closed only after the agent's calls; doing it earlier would take away what the test is about.
  for (int fd : held) ::close(fd);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(AgentProcess, ALongSessionKeepsItsMemoryFlat) {
  std::string dataDir = (tmp.path / "long").string();
  writeLocator(dataDir, locatorText("http://127.0.0.1:9/tool", kGoodToken), fs::perms::owner_read | fs::perms::owner_write);
  // One malloc arena: the address space then grows only with what the process really keeps.
  // Otherwise glibc reserves 64 MiB for each arena a busy thread asks for, and on a loaded machine
  // a late arena looks like growth.
  auto p = agent(dataDir, {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}});
  initialize(*p);
  // Calls refused for their arguments never reach the bridge; each still runs as a call of its own.
  auto vmSize = [&] {
    // The line reads like "VmSize:   123456 kB". The 7 characters of the name are cut off and stol
    // skips the blanks, which gives the size in kB.
    std::istringstream status(fileText("/proc/" + std::to_string(p->pid()) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    // Zero stands for no such line, as when the process is gone; the check that early is above
    // zero catches that for the first reading.
    return 0L;
  };
  const int kCalls = 50000, kBatch = 1000;
  long early = 0;
  for (int done = 0; done < kCalls; done += kBatch) {
    // A whole batch of 1,000 calls is written before an answer is read, so the agent has many
    // calls waiting at once.
    std::string lines;
    for (int i = done; i < done + kBatch; ++i)
      lines += Json{{"jsonrpc", "2.0"}, {"id", i + 10}, {"method", "tools/call"},
                    {"params", {{"name", "search_emails"}, {"arguments", Json::object()}}}}.dump() + "\n";
    ASSERT_TRUE(p->writeStdin(lines));
    // Counts one line per call and does not compare ids; the text is looked at for the very first
    // line alone.
    for (int i = 0; i < kBatch; ++i) {
      auto line = p->readLine();
      ASSERT_TRUE(line) << "call " << done + i << ": " << p->allStderr();
      if (i == 0 && done == 0) {
        EXPECT_NE(line->find("Invalid arguments for tool search_emails"), std::string::npos) << *line;
      }
    }
    // done is the start of the batch just finished, so at 4,000 there have been 5,000 calls.
    if (done == 4 * kBatch) early = vmSize();
  }
  // The bound below is 256 * 1024 kB, or 256 MiB. Sixteen late stacks of 8 MiB make 128 MiB and
  // fit, while a stack kept for each of 45,000 calls would come to some 350 GiB.
  long late = vmSize();
  ASSERT_GT(early, 0);
  // Finished calls leave no stacks behind. The pool may still start threads after the first
  // 5,000 calls (16 stacks of 8 MiB at most), far from 8 MiB for each of the 45,000 calls after.
  EXPECT_LT(late - early, 256 * 1024) << early << " kB after 5,000 calls, " << late << " kB after 50,000";
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(AgentProcess, ALineNestedTooDeeplyIsRefusedAndTheNextIsServed) {
  std::string dataDir = (tmp.path / "deep").string();
  writeLocator(dataDir, locatorText("http://127.0.0.1:9/tool", kGoodToken), fs::perms::owner_read | fs::perms::owner_write);
  auto p = agent(dataDir);
  initialize(*p);
  const std::size_t depth = 100000;
  // One balanced nesting and two that are never closed. The last two are not valid JSON either,
  // yet all three get -32600 and not the parse error -32700, so the depth decides first.
  for (std::string deep : {std::string(depth, '[') + std::string(depth, ']'), std::string(depth, '{') , std::string(depth, '[')}) {
    std::string line = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_emails","arguments":{"query":"x","deep":)" +
                       deep + "}}}\n";
    ASSERT_TRUE(p->writeStdin(line));
    auto answer = Json::parse(p->readLine().value_or(""), nullptr, false);
    EXPECT_EQ(answer["error"]["code"], -32600) << answer.dump();
    EXPECT_TRUE(answer["id"].is_null());
  }
  // The next line gets its own answer, which shows that the refused lines left nothing behind in
  // the input.
  EXPECT_EQ(exchange(*p, Json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "ping"}}),
            Json({{"jsonrpc", "2.0"}, {"id", 6}, {"result", Json::object()}}));
  auto refused = callTool(*p, 7, "search_emails", Json::object());
  EXPECT_NE(text(refused).find("Invalid arguments"), std::string::npos) << refused.dump();
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(AgentProcess, ALineLongerThanAnyRealMessageIsRefusedAndTheNextIsServed) {
  std::string dataDir = (tmp.path / "long-line").string();
  writeLocator(dataDir, locatorText("http://127.0.0.1:9/tool", kGoodToken), fs::perms::owner_read | fs::perms::owner_write);
  auto p = agent(dataDir);
  initialize(*p);
  // Together with the ending sent below this makes a complete, valid call, so its length is the
  // sole ground for refusal.
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_emails","arguments":{"query":")";
  // A well-formed call just past the cap, and a line many times the cap sent in pieces.
  for (std::size_t size : {std::size_t(8) << 20, std::size_t(48) << 20}) {
    SCOPED_TRACE(size);
    std::string piece(1 << 20, 'q');
    ASSERT_TRUE(p->writeStdin(call));
    // Sends 8 or 48 pieces of 1 MiB. With 8 the query alone fills 8 MiB, and the text around it
    // takes the line just past the cap.
    for (std::size_t sent = 0; sent < size; sent += piece.size()) ASSERT_TRUE(p->writeStdin(piece));
    ASSERT_TRUE(p->writeStdin("\"}}}\n"));
    auto answer = Json::parse(p->readLine(std::chrono::seconds(20)).value_or(""), nullptr, false);
    EXPECT_EQ(answer, Json({{"jsonrpc", "2.0"},
                            {"id", nullptr},
                            {"error", {{"code", -32600}, {"message", "Invalid Request: message too large"}}}}));
  }
  // A long line under the cap is still read as the call it is (its bridge is gone here).
  auto underCap = callTool(*p, 6, "search_emails", {{"query", std::string(4 << 20, 'q')}});
  // The id comes back, so this 4 MiB line was parsed; the refusals above carry a null id.
  EXPECT_EQ(underCap["id"], 6);
  EXPECT_EQ(text(underCap), "Velmora desktop engine is no longer available");
  EXPECT_EQ(exchange(*p, Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}}),
            Json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(AgentProcess, AnOverlongLastLineWithoutItsLineEndIsAnsweredOnce) {
  std::string dataDir = (tmp.path / "long-last-line").string();
  writeLocator(dataDir, locatorText("http://127.0.0.1:9/tool", kGoodToken), fs::perms::owner_read | fs::perms::owner_write);
  auto p = agent(dataDir);
  initialize(*p);
  // 50 MiB is no whole number of the 8 MiB the reader drops at a time: the line's last bytes are
  // still held when the input ends.
  std::string piece(1 << 20, 'q');
  ASSERT_TRUE(p->writeStdin(R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"x":")"));
  // 50 is 6 times 8 plus 2, so about 2 MiB are left after the last full portion. They belong to a
  // line already refused and must not bring a second answer.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(p->writeStdin(piece));
  p->closeStdin();
  auto answer = Json::parse(p->readLine(std::chrono::seconds(20)).value_or(""), nullptr, false);
  EXPECT_EQ(answer, Json({{"jsonrpc", "2.0"},
                          {"id", nullptr},
                          {"error", {{"code", -32600}, {"message", "Invalid Request: message too large"}}}}));
  EXPECT_EQ(p->wait(), 0);
  // A second refusal for the rest of the line would appear here.
  EXPECT_EQ(p->restOfStdout(), "");
}

TEST_F(AgentProcess, AWholeNumberIsAnIntegerOnBothSides) {
  std::string dataDir;
  int port = 0;
  auto engine = engineWithAgentAccess(dataDir, port);
  ASSERT_FALSE(HasFailure());
  auto p = agent(dataDir);
  initialize(*p);
  auto search = [&](Json limit) {
    // Static, so it counts on from call to call: the first search has id 101 and no id is used
    // twice.
    static int id = 100;
    return callTool(*p, ++id, "search_emails", {{"query", "a"}, {"limit", std::move(limit)}});
  };
  // The answer to a plain 3 is the yardstick that the other spellings of 3 are compared with.
  auto three = search(3);
  ASSERT_FALSE(three["result"].contains("isError")) << three.dump();
  EXPECT_LE(Json::parse(text(three)).size(), 3u);
  const std::string notInteger = "Invalid arguments for tool search_emails: limit: expected an integer";
  struct Case {
    const char* name;
    // Json keeps 3.0 and 3e0 as floating-point numbers and writes both as 3.0, so the agent does
    // get a number with a decimal point.
    Json limit;
    // "default" is a marker and not an expected text: for 0.0 the call just has to succeed. -1.0
    // and 51.0 are whole numbers, so they get past the integer check and fail with the general
    // message instead.
    std::string answer;  // empty: the same answer as for 3
  };
  for (const Case& c : std::vector<Case>{
           {"3.0", 3.0, ""},
           {"3e0", Json::parse("3e0"), ""},
           {"0.0 is no limit", 0.0, "default"},
           {"3.5", 3.5, notInteger},
           {"a text", "3", notInteger},
           {"1e300", 1e300, notInteger},
           {"-1.0", -1.0, "Velmora could not complete this tool request"},
           {"51.0", 51.0, "Velmora could not complete this tool request"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = search(c.limit);
    if (c.answer.empty()) {
      EXPECT_EQ(text(r), text(three));
    } else if (c.answer == "default") {
      EXPECT_FALSE(r["result"].contains("isError")) << r.dump();
    } else {
      EXPECT_EQ(text(r), c.answer);
      EXPECT_EQ(r["result"]["isError"], true);
    }
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// The engine the agent's bridge lives in, with few descriptors: preflights of others, each on a
// connection they then keep open, leave it free for the desktop's own requests.
TEST_F(AgentProcess, TokenLessPreflightsCannotLockTheEngineOut) {
  // This test holds all its connections open, more than a default soft limit allows.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit raised = own;
  // Raises the soft limit to 4096 where the hard limit allows it and does not lower it: 1024
  // becomes 4096, 8192 stays.
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Set up by hand because engineWithAgentAccess has no way to pass descriptor limits.
  Env env = baseEnv((tmp.path / "few-descriptors").string());
  env["VELMORA_SEED"] = "1";
  env["VELMORA_FAKE_KEYCHAIN"] = "1";
  env["VELMORA_TOKEN"] = kApiToken;
  // 256 descriptors: the engine serves 64 connections at once.
  auto engine = std::make_unique<ChildProcess>(ChildOptions{ENGINE_BINARY, {}, env, std::nullopt, std::pair{256ul, 256ul}});
  auto line = engine->readLine();
  std::smatch m;
  ASSERT_TRUE(line && std::regex_search(*line, m, std::regex(R"re(^\{"port":([0-9]+),)re"))) << engine->allStderr();
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::vector<int> held;
  const std::string preflight = "OPTIONS /accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: velmora://localhost\r\n\r\n";
  // 1,100 connections are far more than the 64 served at once and the 256 descriptors the engine
  // has, so it cannot keep them all.
  for (int i = 0; i < 1100; ++i) {
    int fd = testclient::connectTo(port);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    ASSERT_EQ(::send(fd, preflight.data(), preflight.size(), MSG_NOSIGNAL), static_cast<ssize_t>(preflight.size()));
    std::string answer;
    char buffer[4096];
    // Reads to the end of the headers and not to the end of the connection, so this does not
    // depend on when the engine closes it.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A connection closed too early ends the loop, and the check below then reports what had
      // arrived.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 204 ")) << i << ": " << answer;
  }
  // Sent while this side still holds all 1,100 connections; closing them first would make the
  // request prove nothing.
  auto real = testclient::call(port, "GET", "/accounts", kApiToken, "");
  EXPECT_EQ(real.status, 200) << real.body;
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &own);
}
