// The desktop program's side of the real engine: the environment it is started with, the
// handshake read from it, the `engine` command, the orderly exit, and the engine ending when the
// program holding it is killed. Runs on a private session bus with an unlocked keyring.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "commands/engine_command.hpp"
#include "engine_child/engine_child.hpp"
#include "tests/scratch_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Scratch = testing::ScratchDir;

std::map<std::string, std::string> environmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Status line and body of one plain HTTP/1.1 request to the engine.
std::string request(const std::string& url, const std::string& path, const std::string& headers) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The engine as set-up starts it, with its output read into a readiness cell.
struct RunningEngine {
  std::shared_ptr<Readiness> cell = std::make_shared<Readiness>();
  std::unique_ptr<ChildHandle> child;
  std::FILE* err = std::tmpfile();
  std::thread reader;

  explicit RunningEngine(const std::string& dataDir) {
    auto spawned = spawnEngine(ENGINE_DIR, dataDir);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    if (!spawned) return;
    child = std::move(spawned->child);
    reader = std::thread([events = spawned->events, this] { pumpEngineOutput(events, ReadinessSender(cell), err); });
  }
  ~RunningEngine() {
    if (child) child->kill();
    if (reader.joinable()) reader.join();
    std::fclose(err);
  }
  std::string relayed() {
    std::fflush(err);
    std::rewind(err);
    std::ostringstream s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) s.write(buf, static_cast<std::streamsize>(n));
    return s.str();
  }
};

TEST(EngineChild, StartedWithItsFixedEnvironment) {
  Scratch s;
  // Values in this program's own environment must not reach the engine.
  ::setenv("VELMORA_SEED", "1", 1);
  ::setenv("VELMORA_FAKE_KEYCHAIN", "1", 1);
  ::setenv("VELMORA_TOKEN", "CHOSENBYTHEPARENT", 1);
  ::setenv("VELMORA_PORT", "1", 1);
  ::setenv("VELMORA_ORIGINS", "http://evil.example", 1);
  ::setenv("VELMORA_DATA_DIR", "/nowhere", 1);
  ::setenv("DESKTOP_TEST_MARK", "kept", 1);
  std::string dataDir = (s.dir / "data").string();
  RunningEngine engine(dataDir);
  for (const char* name : {"VELMORA_SEED", "VELMORA_FAKE_KEYCHAIN", "VELMORA_TOKEN", "VELMORA_PORT", "VELMORA_ORIGINS",
                           "VELMORA_DATA_DIR", "DESKTOP_TEST_MARK"})
    ::unsetenv(name);
  ASSERT_TRUE(engine.child);

  // Read once the engine has said it is up: until the child has started the engine's program,
  // /proc shows the environment it was forked with, or none at all.
  auto info = engineCommand("main", *engine.cell, 30s);
  ASSERT_TRUE(info) << info.error() << "\n" << engine.relayed();
  auto env = environmentOf(engine.child->pid());
  EXPECT_EQ(env["VELMORA_DATA_DIR"], dataDir);
  for (const char* name : {"VELMORA_SEED", "VELMORA_ORIGINS", "VELMORA_PORT", "VELMORA_TOKEN", "VELMORA_DOWNLOADS",
                           "VELMORA_NO_REVEAL", "VELMORA_FAKE_KEYCHAIN"}) {
    ASSERT_TRUE(env.count(name)) << name << " is set, not removed";
    EXPECT_EQ(env[name], "") << name;
  }
  EXPECT_EQ(env["DESKTOP_TEST_MARK"], "kept");

  // So the engine runs with a fresh token, a free port, no demo data and the real keychain.
  EXPECT_NE(info->token, "CHOSENBYTHEPARENT");
  EXPECT_EQ(info->token.size(), 26u);
  EXPECT_NE(info->url, "http://127.0.0.1:1");
  std::string accounts = request(info->url, "/accounts", "Authorization: Bearer " + info->token + "\r\n");
  EXPECT_NE(accounts.find("200 OK"), std::string::npos) << accounts;
  EXPECT_EQ(accounts.substr(accounts.find("\r\n\r\n") + 4), "[]\n") << "no demo accounts";
}

TEST(EngineChild, EngineCommandHandsOverAWorkingAddress) {
  Scratch s;
  RunningEngine engine((s.dir / "data").string());
  EXPECT_EQ(engineCommand("notch", *engine.cell, 30s).error(), "Only the main mail window can access the engine.");
  auto info = engineCommand("main", *engine.cell, 30s);
  ASSERT_TRUE(info) << info.error() << "\n" << engine.relayed();
  EXPECT_EQ(info->url.rfind("http://127.0.0.1:", 0), 0u);
  std::string auth = "Authorization: Bearer " + info->token + "\r\n";
  EXPECT_NE(request(info->url, "/mailboxes", auth).find("200 OK"), std::string::npos);
  EXPECT_NE(request(info->url, "/mailboxes", "").find("401"), std::string::npos);
  // Our pages are served on the custom scheme only; the http form is no page origin of ours.
  std::string ours = request(info->url, "/mailboxes", auth + "Origin: velmora://localhost\r\n");
  EXPECT_NE(ours.find("Access-Control-Allow-Origin: velmora://localhost"), std::string::npos) << ours;
  EXPECT_NE(request(info->url, "/mailboxes", auth + "Origin: http://velmora.localhost\r\n").find("403"), std::string::npos);
}

TEST(EngineChild, OrderlyExitLetsTheEngineEndByItself) {
  Scratch s;
  std::string dataDir = (s.dir / "data").string();
  {
    RunningEngine engine(dataDir);
    auto info = engineCommand("main", *engine.cell, 30s);
    ASSERT_TRUE(info) << info.error() << "\n" << engine.relayed();
    pid_t pid = engine.child->pid();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.child->stop(kEngineStopGrace)) << "the engine had to be killed";
    EXPECT_LT(std::chrono::steady_clock::now() - started, kEngineStopGrace);
    EXPECT_TRUE(processGone(pid));
    engine.reader.join();
    EXPECT_NE(engine.relayed().find("[engine] The mail engine ended with exit status 0.\n"), std::string::npos) << engine.relayed();
    EXPECT_TRUE(engine.cell->closed());
    EXPECT_EQ(engineCommand("main", *engine.cell, 30s).value(), *info) << "the last address stays";
  }
  EXPECT_TRUE(fs::exists(fs::path(dataDir) / "velmora.db"));
  EXPECT_FALSE(fs::exists(fs::path(dataDir) / "mcp-locator.json"));
  // The store is intact: the next start opens it with the key from the keychain.
  RunningEngine again(dataDir);
  auto info = engineCommand("main", *again.cell, 30s);
  ASSERT_TRUE(info) << info.error() << "\n" << again.relayed();
  EXPECT_NE(request(info->url, "/accounts", "Authorization: Bearer " + info->token + "\r\n").find("200 OK"),
            std::string::npos);
}

TEST(EngineChild, EngineThatFailsToStartIsReportedNotAwaited) {
  Scratch s;
  fs::path file = s.dir / "file";
  std::ofstream(file) << "x";
  RunningEngine engine(file.string());
  auto started = std::chrono::steady_clock::now();
  // The page is told why, in the engine's own words.
  EXPECT_EQ(engineCommand("main", *engine.cell, 30s).error(), "mail data must be stored in a real directory");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  engine.reader.join();
  std::string relayed = engine.relayed();
  EXPECT_NE(relayed.find("[engine] "), std::string::npos);
  EXPECT_NE(relayed.find("[engine] The mail engine ended with exit status 1.\n"), std::string::npos) << relayed;
}

TEST(EngineChild, SecondEngineOnTheSameFolderIsRefusedWithItsSentence) {
  Scratch s;
  std::string dataDir = (s.dir / "data").string();
  RunningEngine first(dataDir);
  auto info = engineCommand("main", *first.cell, 30s);
  ASSERT_TRUE(info) << info.error() << "\n" << first.relayed();

  RunningEngine second(dataDir);
  auto refused = engineCommand("main", *second.cell, 30s);
  ASSERT_FALSE(refused) << "a second engine serves the same folder at " << refused->url;
  EXPECT_EQ(refused.error(),
            "The mail folder " + dataDir + " is in use by another Brisel engine (process " +
                std::to_string(first.child->pid()) + "). Quit Brisel first.");
  second.reader.join();
  EXPECT_NE(second.relayed().find("[engine] The mail engine ended with exit status 1.\n"), std::string::npos) << second.relayed();
  EXPECT_NE(request(info->url, "/accounts", "Authorization: Bearer " + info->token + "\r\n").find("200 OK"),
            std::string::npos)
      << "the first engine keeps serving";
}

TEST(EngineChild, MissingEngineProgramIsAnError) {
  Scratch s;
  auto spawned = spawnEngine(s.dir.string(), (s.dir / "data").string());
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().find("No such file or directory"), std::string::npos) << spawned.error();
}

TEST(EngineChild, EngineEndsWhenItsHolderIsKilled) {
  Scratch s;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder starts the engine the way the desktop program does and keeps its handle.
    ::close(fds[0]);
    auto spawned = spawnEngine(ENGINE_DIR, (s.dir / "data").string());
    pid_t pid = spawned ? spawned->child->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t engine = -1;
  ASSERT_EQ(::read(fds[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(fds[0]);
  ASSERT_GT(engine, 0);
  std::this_thread::sleep_for(500ms);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The engine is now an orphan; it sees the end of its standard input and shuts down.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processGone(engine) && std::chrono::steady_clock::now() < deadline) {
    // Reaped by init (or this process when it is the subreaper); look at its state.
    std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    if (content.empty() || content.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  EXPECT_TRUE(content.empty() || content.find(") Z ") != std::string::npos) << "engine still running: " << content;
}

}  // namespace
}  // namespace velmora::desktop
