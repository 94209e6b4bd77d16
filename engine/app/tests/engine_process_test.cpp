// The engine program run as the desktop program runs it: a child process with its own environment,
// a fresh data directory, and the handshake line read from its standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/child_process.hpp"
#include "testing/test_client.hpp"

using namespace velmora::testing;

namespace {

using Env = std::map<std::string, std::string>;

// A bus address that leads nowhere, so no test can reach a real session keyring by accident.
constexpr const char* kNoBus = "unix:path=/nonexistent/velmora-test-bus";

class Engine : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dataDir = tmp / "data";

  Env baseEnv() const {
    return {{"HOME", tmp.path()}, {"DBUS_SESSION_BUS_ADDRESS", kNoBus}, {"VELMORA_DATA_DIR", dataDir}};
  }
  Env demoEnv() const {
    Env env = baseEnv();
    env["VELMORA_SEED"] = "1";
    env["VELMORA_FAKE_KEYCHAIN"] = "1";
    return env;
  }
  // Demo mode in a data directory of its own: a second demo start on the same directory is
  // refused, since the in-memory keychain forgets the key of the database the first one made.
  Env freshDemoEnv() {
    Env env = demoEnv();
    env["VELMORA_DATA_DIR"] = tmp / ("demo-" + std::to_string(++demoRuns));
    return env;
  }
  int demoRuns = 0;
  std::unique_ptr<ChildProcess> start(Env env, std::vector<std::string> args = {},
                                      std::optional<std::string> stdinFile = {}) {
    return std::make_unique<ChildProcess>(ChildOptions{ENGINE_BINARY, std::move(args), std::move(env), stdinFile});
  }
};

struct Handshake {
  int port = 0;
  std::string token;
};

std::optional<Handshake> parseHandshake(const std::string& line) {
  static const std::regex shape(R"re(^\{"port":([0-9]+),"token":"([A-Z2-7]{26})"\}\n$)re");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;
  return Handshake{std::stoi(m[1]), m[2]};
}

// One HTTP/1.1 request on a fresh loopback connection; gives the status code (0 on failure).
int httpStatus(int port, const std::string& path, const std::string& extraHeaders = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex(R"(^HTTP/1\.[01] ([0-9]{3}) )"))) return 0;
  return std::stoi(m[1]);
}

// A loopback port kept for a server the test starts and tells to listen there. The socket is
// bound with SO_REUSEADDR and never listens, so the engine (which binds with SO_REUSEADDR too)
// can still listen on the port while the system hands it to no one else.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed start: status 1, nothing on standard output, exactly one stamped line on standard error.
void expectRefused(ChildProcess& engine, const std::string& text) {
  auto status = engine.wait();
  ASSERT_TRUE(status) << "the engine should have stopped";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(engine.restOfStdout(), "") << "no handshake on a failed start";
  std::string err = engine.allStderr();
  std::regex line(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, line)) << err;
  EXPECT_EQ(m[1].str(), text);
}

}  // namespace

TEST_F(Engine, HandshakeCarriesTheBoundPortAndAFreshToken) {
  auto engine = start(freshDemoEnv());
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  auto hs = parseHandshake(*line);
  ASSERT_TRUE(hs) << *line;
  EXPECT_GT(hs->port, 0);

  // The guard answers: no token, wrong token, right token on a path without a route.
  EXPECT_EQ(httpStatus(hs->port, "/threads"), 401);
  EXPECT_EQ(httpStatus(hs->port, "/threads", "Authorization: Bearer WRONG\r\n"), 401);
  EXPECT_EQ(httpStatus(hs->port, "/no-such-route", "Authorization: Bearer " + hs->token + "\r\n"), 404);

  engine->closeStdin();
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_EQ(engine->restOfStdout(), "") << "the handshake is the only line on standard output";

  // A second start draws a new token.
  auto again = start(freshDemoEnv());
  auto hs2 = parseHandshake(again->readLine().value_or(""));
  ASSERT_TRUE(hs2);
  EXPECT_NE(hs2->token, hs->token);
}

TEST_F(Engine, GivenTokenAndPortAreUsedAndTheTokenIsEscaped) {
  Env env = demoEnv();
  ReservedPort reserved;
  int port = reserved.port();
  ASSERT_GT(port, 0);
  env["VELMORA_PORT"] = std::to_string(port);
  env["VELMORA_TOKEN"] = "t<o>k&en";
  auto engine = start(env);
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  EXPECT_EQ(*line, "{\"port\":" + std::to_string(port) + ",\"token\":\"t\\u003co\\u003ek\\u0026en\"}\n");
  EXPECT_EQ(httpStatus(port, "/x", "Authorization: Bearer t<o>k&en\r\n"), 404);
  EXPECT_EQ(httpStatus(port, "/x", "Authorization: bearer t<o>k&en\r\n"), 401);
}

TEST_F(Engine, EmptyOrZeroPortPicksAFreePort) {
  for (const char* port : {"", "0"}) {
    Env env = freshDemoEnv();
    env["VELMORA_PORT"] = port;
    auto engine = start(env);
    auto hs = parseHandshake(engine->readLine().value_or(""));
    ASSERT_TRUE(hs) << "port '" << port << "': " << engine->allStderr();
    EXPECT_GT(hs->port, 0);
  }
}

TEST_F(Engine, ExtraOriginsAreAllowedExactly) {
  Env env = demoEnv();
  env["VELMORA_ORIGINS"] = ",,http://localhost:5173,";
  env["VELMORA_TOKEN"] = "TOKEN";
  auto engine = start(env);
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  int port = std::stoi(line->substr(8));
  const std::string auth = "Authorization: Bearer TOKEN\r\n";
  EXPECT_EQ(httpStatus(port, "/x", auth + "Origin: http://localhost:5173\r\n"), 404);
  EXPECT_EQ(httpStatus(port, "/x", auth + "Origin: http://localhost:5174\r\n"), 403);
  EXPECT_EQ(httpStatus(port, "/x", auth + "Origin: HTTP://LOCALHOST:5173\r\n"), 403);
}

TEST_F(Engine, BusyOrMalformedPortFailsWithoutHandshake) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  for (std::string port : {std::to_string(ntohs(addr.sin_port)), std::string("not-a-port"), std::string("1:2"), std::string("99999")}) {
    SCOPED_TRACE(port);
    Env env = demoEnv();
    env["VELMORA_PORT"] = port;
    auto engine = start(env);
    EXPECT_EQ(engine->wait(), 1);
    EXPECT_EQ(engine->restOfStdout(), "");
    EXPECT_NE(engine->allStderr(), "") << "the system's reason is logged";
  }
  ::close(fd);
}

TEST_F(Engine, SwitchesAreOnOnlyForExactlyOne) {
  // The in-memory keychain is refused unless demo mode is on, and demo mode needs exactly "1".
  for (const char* seed : {"true", " 1", "yes", "1 ", ""}) {
    SCOPED_TRACE(seed);
    Env env = baseEnv();
    env["VELMORA_FAKE_KEYCHAIN"] = "1";
    env["VELMORA_SEED"] = seed;
    auto engine = start(env);
    expectRefused(*engine, "fake keyring is restricted to seeded demo mode");
  }
  // A fake-keychain switch that is not exactly "1" leaves the real keychain in charge, which this
  // test has made unreachable.
  for (const char* fake : {"true", " 1", "yes"}) {
    SCOPED_TRACE(fake);
    Env env = baseEnv();
    env["VELMORA_FAKE_KEYCHAIN"] = fake;
    env["VELMORA_SEED"] = "1";
    auto engine = start(env);
    expectRefused(*engine,
                  "Brisel could not read the key to its mail from this computer's keyring. Start Brisel in a "
                  "session with a keyring.");
  }
}

TEST_F(Engine, FakeKeychainWithoutDemoIsRefusedBeforeAnyKeychainAccess) {
  // An existing database would make the key step fail differently; the switch is checked first.
  std::filesystem::create_directories(dataDir);
  std::ofstream(dataDir + "/velmora.db") << "pages";
  Env env = baseEnv();
  env["VELMORA_FAKE_KEYCHAIN"] = "1";
  auto engine = start(env);
  expectRefused(*engine, "fake keyring is restricted to seeded demo mode");
}

TEST_F(Engine, DemoModeWithAnExistingDatabaseStopsAtTheKeyAndLeavesItAlone) {
  std::filesystem::create_directories(dataDir);
  std::string content("SQLite format 3\0old pages", 25);
  std::ofstream(dataDir + "/velmora.db", std::ios::binary) << content;
  auto engine = start(demoEnv());
  expectRefused(*engine,
                "The key to Brisel's mail on this computer is missing from the keyring. Restore the keyring from a "
                "backup before starting Brisel again; the mail is left as it is until then.");
  EXPECT_EQ(readFile(dataDir + "/velmora.db"), content);
}

TEST_F(Engine, DataDirectoryMustBeARealPrivateDirectory) {
  std::string real = tmp / "real";
  std::filesystem::create_directories(real);
  ASSERT_EQ(::symlink(real.c_str(), dataDir.c_str()), 0);
  expectRefused(*start(demoEnv()), "mail data must be stored in a real directory");

  Env env = demoEnv();
  env["VELMORA_DATA_DIR"] = real;
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  auto engine = start(env);
  ASSERT_TRUE(engine->readLine()) << engine->allStderr();
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Engine, DefaultDataDirectoryIsUnderTheUserDataHome) {
  Env env = demoEnv();
  env.erase("VELMORA_DATA_DIR");
  env["XDG_DATA_HOME"] = tmp / "data-home";
  auto engine = start(env);
  ASSERT_TRUE(engine->readLine()) << engine->allStderr();
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "data-home/dev.velmora.local"));

  Env none = demoEnv();
  none["VELMORA_DATA_DIR"] = "";
  none.erase("HOME");
  expectRefused(*start(none), "neither $XDG_DATA_HOME nor $HOME are defined");
}

namespace {

// Every entry of a folder with its size and modification time, to see that nothing changed.
std::string folderState(const std::string& dir) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The running engine's own reads may touch its shared-memory index; its size still counts.
    std::string when = e.path().string().ends_with("-shm")
                           ? std::string()
                           : std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    entries.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " + when + " " +
                      std::to_string(st.st_mode));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out;
}

}  // namespace

TEST_F(Engine, SecondEngineOnADataFolderIsRefusedWhileTheFirstServes) {
  Env env = demoEnv();
  env["VELMORA_TOKEN"] = "TOKEN";
  auto first = start(env);
  auto line = first->readLine();
  ASSERT_TRUE(line) << first->allStderr();
  int port = std::stoi(line->substr(8));
  const std::string auth = "Authorization: Bearer TOKEN\r\n";
  ASSERT_EQ(httpStatus(port, "/accounts", auth), 200);
  const std::string before = folderState(dataDir);

  // Demo or not, and whatever the keyring would say: refused at once, before the keyring is asked.
  const std::string refusal = "The mail folder " + dataDir + " is in use by another Brisel engine (process " +
                              std::to_string(first->pid()) + "). Quit Brisel first.";
  for (const Env& second : {demoEnv(), baseEnv()}) {
    auto engine = start(second);
    expectRefused(*engine, refusal);
  }
  EXPECT_EQ(folderState(dataDir), before) << "the refused engine changed the folder";
  EXPECT_EQ(httpStatus(port, "/accounts", auth), 200) << "the first engine keeps serving";

  // The agent mode opens no store, so it runs beside the engine (and finds no bridge to forward to).
  auto agent = start(baseEnv(), {"--mcp", "--data-dir", dataDir});
  ASSERT_EQ(agent->wait(), 1);
  EXPECT_NE(agent->allStderr().find("Velmora must be running with MCP enabled"), std::string::npos)
      << agent->allStderr();

  // Once the first engine has ended the folder is free: the next one gets as far as the key.
  first->closeStdin();
  ASSERT_EQ(first->wait(), 0);
  expectRefused(*start(demoEnv()),
                "The key to Brisel's mail on this computer is missing from the keyring. Restore the keyring from a "
                "backup before starting Brisel again; the mail is left as it is until then.");
}

TEST_F(Engine, EndOfPipedStandardInputEndsTheEngineCleanly) {
  auto engine = start(demoEnv());
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  engine->closeStdin();
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_EQ(engine->allStderr(), "");
  EXPECT_EQ(httpStatus(hs->port, "/x"), 0) << "the listener is gone";
}

TEST_F(Engine, StandardInputFromAFileIsNotWatched) {
  std::string input = tmp / "input.txt";
  std::ofstream(input) << "ignored\n";
  auto engine = start(demoEnv(), {}, input);
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  // The file's end is reached at once; the engine must keep serving regardless.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(httpStatus(hs->port, "/x"), 401);
  engine->kill();
}

TEST_F(Engine, ArgumentsOtherThanALeadingMcpAreIgnored) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-x", "--mcp"}, {"serve", "-data-dir=/x"}}) {
    SCOPED_TRACE(args[0]);
    auto engine = start(freshDemoEnv(), args);
    ASSERT_TRUE(parseHandshake(engine->readLine().value_or(""))) << engine->allStderr();
  }
}

TEST_F(Engine, ProtocolModeFlags) {
  std::string withLocator = tmp / "with-locator";
  std::filesystem::create_directories(withLocator);
  std::ofstream(withLocator + "/mcp-locator.json") << "{}";
  std::filesystem::permissions(withLocator + "/mcp-locator.json", std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write);
  std::string without = tmp / "without";

  struct Case {
    std::vector<std::string> args;
    std::string lastLine;  // the fatal text
    bool usagePrinted;
  };
  for (const Case& c : {
           Case{{"--mcp", "-data-dir", withLocator}, "invalid MCP locator", false},
           Case{{"--mcp", "--data-dir=" + withLocator}, "invalid MCP locator", false},
           Case{{"--mcp", "--data-dir", without}, "Velmora must be running with MCP enabled", false},
           Case{{"--mcp", "-data-dir=" + without}, "Velmora must be running with MCP enabled", false},
           Case{{"--mcp", "-verbose"}, "flag provided but not defined: -verbose", true},
           Case{{"--mcp", "--help"}, "flag: help requested", true},
           Case{{"--mcp", "-data-dir"}, "flag needs an argument: -data-dir", true},
       }) {
    SCOPED_TRACE(c.args.back());
    auto engine = start(baseEnv(), c.args);
    ASSERT_EQ(engine->wait(), 1);
    EXPECT_EQ(engine->restOfStdout(), "");
    std::string err = engine->allStderr();
    EXPECT_EQ(err.find("Usage of velmora-engine --mcp:\n  -data-dir string\n    \tVelmora private data directory (default ")
                  != std::string::npos,
              c.usagePrinted)
        << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}) (.*)\n$)"))) << err;
    EXPECT_EQ(m[2].str(), c.lastLine);
  }
  // The protocol mode touches nothing on disk: no data directory is made.
  EXPECT_FALSE(std::filesystem::exists(without));
  EXPECT_FALSE(std::filesystem::exists(dataDir));
}

TEST_F(Engine, ProtocolModeDefaultsToTheUserDataDirectory) {
  Env env = baseEnv();
  env["XDG_DATA_HOME"] = tmp / "data-home";
  std::filesystem::create_directories(tmp / "data-home/dev.velmora.local");
  std::ofstream(tmp / "data-home/dev.velmora.local/mcp-locator.json") << "{}";
  std::filesystem::permissions(tmp / "data-home/dev.velmora.local/mcp-locator.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto engine = start(env, {"--mcp"});
  ASSERT_EQ(engine->wait(), 1);
  EXPECT_NE(engine->allStderr().find("invalid MCP locator"), std::string::npos);
}

TEST_F(Engine, DemoEngineServesItsMailOverHttp) {
  Env env = freshDemoEnv();
  env["VELMORA_TOKEN"] = "TOKEN";
  auto engine = start(env);
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  int port = std::stoi(line->substr(8));
  const std::string auth = "Authorization: Bearer TOKEN\r\n";
  for (const char* path : {"/health", "/accounts", "/mailboxes", "/threads?account=all&key=inbox",
                           "/threads?account=all&key=inbox&q=boarding%00pass", "/threads?account=all&key=inbox&q=%00"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(httpStatus(port, path, auth), 200);
  }
  EXPECT_EQ(httpStatus(port, "/accounts"), 401);
}

TEST_F(Engine, DemoEngineRefusesRealAccountsAndRunsNoSyncJobs) {
  auto engine = start(freshDemoEnv());
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  const auto port = static_cast<std::uint16_t>(hs->port);
  const std::string form =
      R"({"name":"A","email":"a@example.com","username":"","password":"pw",)"
      R"("imap":{"host":"127.0.0.1","port":993,"security":"tls"},"smtp":{"host":"127.0.0.1","port":465,"security":"tls"}})";
  auto added = testclient::call(port, "POST", "/accounts", hs->token, form);
  EXPECT_EQ(added.status, 400);
  EXPECT_NE(added.body.find("Demo mode cannot connect real email accounts. Open the desktop app instead."),
            std::string::npos)
      << added.body;
  // Demo accounts never synchronise, so none of them carries sync progress.
  auto listed = testclient::call(port, "GET", "/accounts", hs->token);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"provider\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"sync\""), std::string::npos) << listed.body;
  EXPECT_EQ(testclient::call(port, "DELETE", "/accounts/acc-none", hs->token).status, 404);
}

TEST_F(Engine, DemoEngineAnswersTheGoogleConfigurationButStartsNoSignIn) {
  auto engine = start(freshDemoEnv());
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  const auto port = static_cast<std::uint16_t>(hs->port);
  auto config = testclient::call(port, "GET", "/oauth/google/config", hs->token);
  EXPECT_EQ(config.status, 200);
  EXPECT_NE(config.body.find("\"configured\":"), std::string::npos) << config.body;
  auto started = testclient::call(port, "POST", "/oauth/google/start", hs->token, "{}");
  EXPECT_EQ(started.status, 400);
  EXPECT_NE(started.body.find("Demo mode cannot connect real email accounts. Open the desktop app instead."),
            std::string::npos)
      << started.body;
  EXPECT_EQ(testclient::call(port, "GET", "/oauth/google/NOSUCHFLOW", hs->token).status, 404);
}

namespace {

// A loopback connection the test keeps open, as a local process that never hangs up would.
class HeldConnection {
 public:
  explicit HeldConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval wait{10, 0};  // an answer that never comes fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  // Sends a kept-alive request and reads until the answer's status line and header arrived.
  std::string ask(const std::string& path, const std::string& method = "GET", const std::string& extra = "") {
    if (fd_ < 0) return {};
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    return sendRaw(request);
  }

  int fd() const { return fd_; }

  // Sends the bytes as they are and reads one answer's status line (header only).
  std::string sendRaw(const std::string& request) {
    if (fd_ < 0) return {};
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

std::string openFilesLine(pid_t pid) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max open files")) return line;
  return {};
}

}  // namespace

TEST_F(Engine, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  auto engine = std::make_unique<ChildProcess>(
      ChildOptions{ENGINE_BINARY, {}, freshDemoEnv(), std::nullopt, std::pair{64ul, 512ul}});
  ASSERT_TRUE(parseHandshake(engine->readLine().value_or(""))) << engine->allStderr();
  std::istringstream fields(openFilesLine(engine->pid()).substr(std::string("Max open files").size()));
  unsigned long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, 512u);
  EXPECT_EQ(hard, 512u);
}

TEST_F(Engine, ConnectionsWithoutTheTokenCannotStarveTheRealClient) {
  Env env = freshDemoEnv();
  env["VELMORA_TOKEN"] = "TOKEN";
  auto engine = std::make_unique<ChildProcess>(ChildOptions{ENGINE_BINARY, {}, env, std::nullopt, std::pair{64ul, 64ul}});
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  int port = std::stoi(line->substr(8));
  // More token-less connections than the engine has descriptors, every one of them held open.
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (int i = 0; i < 120; ++i) {
    held.push_back(std::make_unique<HeldConnection>(port));
    EXPECT_EQ(held.back()->ask("/accounts"), "HTTP/1.1 401 Unauthorized") << i;
  }
  EXPECT_EQ(httpStatus(port, "/accounts", "Authorization: Bearer TOKEN\r\n"), 200);
  held.clear();
  std::string err = engine->allStderr();
  EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
}

TEST_F(Engine, AFloodOfSilentAndUnfinishedConnectionsNeverLocksTheClientOut) {
  Env env = freshDemoEnv();
  env["VELMORA_TOKEN"] = "TOKEN";
  // 256 descriptors: room for 64 connections, far fewer than the flood opens.
  auto engine =
      std::make_unique<ChildProcess>(ChildOptions{ENGINE_BINARY, {}, env, std::nullopt, std::pair{256ul, 256ul}});
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  int port = std::stoi(line->substr(8));
  const std::string auth = "Authorization: Bearer TOKEN\r\n";
  HeldConnection kept(port);
  ASSERT_EQ(kept.ask("/accounts", "HEAD", auth), "HTTP/1.1 200 OK");

  std::vector<std::unique_ptr<HeldConnection>> flood;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Connections that say nothing, and token-less requests whose bodies never end, all held open.
    for (int i = 0; i < 50; ++i) flood.push_back(std::make_unique<HeldConnection>(port));
    for (int i = 0; i < 30; ++i) {
      flood.push_back(std::make_unique<HeldConnection>(port));
      std::string unfinished = "POST /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 4096\r\n\r\n{\"title\":\"";
      (void)::send(flood.back()->fd(), unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
    }
    // The client is served on a new connection and on the one it kept.
    EXPECT_EQ(httpStatus(port, "/accounts", auth), 200);
    EXPECT_EQ(kept.ask("/accounts", "HEAD", auth), "HTTP/1.1 200 OK");
  }
  flood.clear();
  std::string err = engine->allStderr();
  EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
}

TEST_F(Engine, HeadOfTheEventStreamAndTokensInTrailersOverTheRealEngine) {
  Env env = freshDemoEnv();
  env["VELMORA_TOKEN"] = "TOKEN";
  auto engine = start(env);
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  int port = std::stoi(line->substr(8));
  const std::string auth = "Authorization: Bearer TOKEN\r\n";

  // HEAD of the event stream ends after its header; the connection answers the next request.
  HeldConnection c(port);
  EXPECT_EQ(c.ask("/events", "HEAD", auth), "HTTP/1.1 200 OK");
  EXPECT_EQ(c.ask("/health", "GET", auth), "HTTP/1.1 200 OK");

  // Only the header section carries the token: one sent in a chunked trailer does not count.
  HeldConnection trailer(port);
  EXPECT_EQ(trailer.sendRaw("POST /threads/x/read HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "2\r\n{}\r\n0\r\n" + auth + "\r\n"),
            "HTTP/1.1 401 Unauthorized");
}

TEST_F(Engine, DemoEngineKeepsTasksAndRemindersAndNeverReachesLinear) {
  auto engine = start(freshDemoEnv());
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  const auto port = static_cast<std::uint16_t>(hs->port);
  auto created = testclient::call(port, "POST", "/tasks", hs->token, R"({"title":"Pack","status":"todo"})");
  EXPECT_EQ(created.status, 200) << created.body;
  auto listed = testclient::call(port, "GET", "/tasks", hs->token);
  EXPECT_NE(listed.body.find("\"title\":\"Pack\""), std::string::npos) << listed.body;
  EXPECT_EQ(testclient::call(port, "GET", "/followups", hs->token).status, 200);
  auto connect = testclient::call(port, "PUT", "/linear", hs->token, R"({"apiKey":"lin_api_0123456789"})");
  EXPECT_EQ(connect.status, 400);
  EXPECT_NE(connect.body.find("Demo mode cannot connect Linear."), std::string::npos) << connect.body;
  auto pull = testclient::call(port, "POST", "/linear/pull", hs->token);
  EXPECT_NE(pull.body.find("Demo mode cannot access Linear."), std::string::npos) << pull.body;
  EXPECT_EQ(testclient::call(port, "GET", "/linear", hs->token).body, "{\"connected\":false}\n");
}

TEST_F(Engine, DemoEngineServesTheCalendarRoutesAndRefusesRealCalendars) {
  auto engine = start(freshDemoEnv());
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  const auto port = static_cast<std::uint16_t>(hs->port);
  auto accounts = testclient::call(port, "GET", "/calendar/accounts", hs->token);
  EXPECT_EQ(accounts.status, 200) << accounts.body;
  auto calendars = testclient::call(port, "GET", "/calendar/acc-any/calendars", hs->token);
  EXPECT_EQ(calendars.status, 400);
  EXPECT_NE(calendars.body.find("Demo mode cannot access real calendars."), std::string::npos) << calendars.body;
}

TEST_F(Engine, DemoEngineServesZorviSettingsButNeverReachesTheHostedService) {
  auto engine = start(freshDemoEnv());
  auto hs = parseHandshake(engine->readLine().value_or(""));
  ASSERT_TRUE(hs) << engine->allStderr();
  const auto port = static_cast<std::uint16_t>(hs->port);
  auto settings = testclient::call(port, "GET", "/ai/settings", hs->token);
  EXPECT_EQ(settings.status, 200) << settings.body;
  EXPECT_NE(settings.body.find("\"configured\":false"), std::string::npos) << settings.body;
  auto changed = testclient::call(port, "PUT", "/ai/settings", hs->token, R"({"enabled":true})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  auto connect = testclient::call(port, "POST", "/ai/connect/start", hs->token, "{}");
  EXPECT_EQ(connect.status, 400);
  EXPECT_NE(connect.body.find("Brisel AI cannot connect from demo mode."), std::string::npos) << connect.body;
  auto generated = testclient::call(port, "POST", "/ai/generate", hs->token, R"({"mode":"chat","instructions":"hi"})");
  EXPECT_EQ(generated.status, 400);
  EXPECT_NE(generated.body.find("Brisel AI is unavailable in demo mode."), std::string::npos) << generated.body;

  // Even with an access token in hand, the connector to the hosted service stays off.
  auto token = testclient::call(port, "PUT", "/ai/settings", hs->token, R"({"accessToken":"demo-token-0123456789"})");
  EXPECT_EQ(token.status, 200) << token.body;
  auto remote = testclient::call(port, "PUT", "/mcp/settings", hs->token, R"({"remoteEnabled":true})");
  EXPECT_EQ(remote.status, 400);
  EXPECT_EQ(remote.body, "{\"error\":\"Demo mode cannot turn on remote MCP access.\"}\n");
  auto mcp = testclient::call(port, "GET", "/mcp/settings", hs->token);
  EXPECT_NE(mcp.body.find("\"remoteEnabled\":false"), std::string::npos) << mcp.body;
}

// The engine's own request limits, seen from a client of the started engine: a header past
// 8,192 bytes is refused at once, and a connection whose header stops half-way is closed at the
// 5 s header limit, not at the 15 s limit of a whole request. (A connection that sends nothing
// waits as long as a kept-alive one; the shortened limits' test times that stage.)
TEST_F(Engine, ItsRequestLimitsHoldOverTheRealEngine) {
  Env env = freshDemoEnv();
  env["VELMORA_TOKEN"] = "TOKEN";
  auto engine = start(env);
  auto line = engine->readLine();
  ASSERT_TRUE(line) << engine->allStderr();
  int port = std::stoi(line->substr(8));

  using std::chrono::seconds;
  struct Slow {
    const char* name;
    std::string sent;
    seconds from, before;
  };
  const Slow slow[] = {
      {"a header stopped half-way", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", seconds(5), seconds(15)}};
  // Each on a connection of its own at once, timed from its own opening; -1 s when never closed.
  std::vector<std::future<std::chrono::steady_clock::duration>> closes;
  for (const Slow& c : slow) {
    closes.push_back(std::async(std::launch::async, [port, &c]() -> std::chrono::steady_clock::duration {
      const auto opened = std::chrono::steady_clock::now();
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char byte;
      pollfd p{fd, POLLIN, 0};
      const bool closed = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                          ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(c.sent.size()) &&
                          ::poll(&p, 1, 30'000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
      ::close(fd);
      return closed ? std::chrono::steady_clock::now() - opened : -seconds(1);
    }));
  }

  struct Sized {
    std::size_t filler;
    int status;
  };
  for (const Sized c : {Sized{7 * 1024, 200}, Sized{9 * 1024, 431}}) {
    EXPECT_EQ(httpStatus(port, "/health", "Authorization: Bearer TOKEN\r\nX-Fill: " + std::string(c.filler, 'a') + "\r\n"),
              c.status)
        << c.filler;
  }

  for (std::size_t i = 0; i < closes.size(); ++i) {
    const auto closed = closes[i].get();
    EXPECT_GE(closed, slow[i].from) << slow[i].name;
    EXPECT_LT(closed, slow[i].before) << slow[i].name;
  }
}
