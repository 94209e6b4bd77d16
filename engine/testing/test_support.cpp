// Temporary directories, free ports and child processes for the client tests.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "testing/test_support.hpp"

extern char** environ;

namespace velmora::net::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

namespace {
int loopbackSocket(std::uint16_t port, bool listenOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = listenOn ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                    : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

std::uint16_t freePort() {
  // The kernel may hand out a port it just gave back, so two calls in a row can name the
  // same port; a server asked to listen twice on it then refuses to start. Ports this
  // process has already handed out are skipped.
  static std::mutex lock;
  static std::set<std::uint16_t> handedOut;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = loopbackSocket(0, true);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    std::uint16_t port = ntohs(addr.sin_port);
    std::lock_guard guard(lock);
    if (handedOut.insert(port).second) return port;
  }
  return 0;
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    int fd = loopbackSocket(port, false);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
    return fail("starting " + argv.front() + " failed");
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Result<ListeningChild> startListening(const std::function<std::vector<std::string>(std::uint16_t)>& argvFor,
                                      std::chrono::milliseconds within) {
  std::string lastFailure = "no free port";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = freePort();
    if (port == 0) continue;
    auto argv = argvFor(port);
    auto child = ChildProcess::start(argv);
    if (!child) return fail(child.error());
    auto until = std::chrono::steady_clock::now() + within;
    bool answered = false;
    while (child->running() && std::chrono::steady_clock::now() < until)
      if (waitForPort(port, std::chrono::milliseconds(100))) {
        answered = true;
        break;
      }
    // Something else answering on the port while ours has stopped is not our server.
    if (answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (answered && child->running()) return ListeningChild{std::move(*child), port};
    if (child->running()) return fail(argv.front() + " did not answer on port " + std::to_string(port));
    lastFailure = argv.front() + " stopped before it answered on port " + std::to_string(port);
  }
  return fail(lastFailure);
}

}  // namespace velmora::net::testing
