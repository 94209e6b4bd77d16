// Temporary directories, loopback ports and child processes for the client tests.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "testing/test_support.hpp"

// POSIX leaves it to the program to declare this; ChildProcess::start passes it on so that
// children get the test's environment.
extern char** environ;

namespace velmora::net::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp fills in the X characters inside pattern and returns a pointer to that same buffer. On
  // failure path_ stays empty and the destructor removes nothing.
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  // The overload with an error code reports failure without throwing, which matters in a
  // destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

namespace {
// A TCP socket bound to 127.0.0.1 on a port the system picks; the port, or -1 on failure.
int boundLoopbackSocket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address still has port 0 here, which asks the system for a free one; getsockname then
  // writes the real number into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts digits only, from 1 to 65535. The five-character limit keeps the sum from overflowing:
// "8080" gives 8080, while "99999" passes the length test and fails the range test. A trailing
// carriage return is refused too.
std::optional<std::uint16_t> portFrom(std::string_view line) {
  if (line.empty() || line.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}
}  // namespace

ClosedPort::ClosedPort() { fd_ = boundLoopbackSocket(port_); }
ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::LoopbackListener() {
  fd_ = boundLoopbackSocket(port_);
  // If listening fails, fd() gives -1, though port() still holds the number that was bound.
  if (fd_ >= 0 && ::listen(fd_, 128) != 0) close();
}
LoopbackListener::~LoopbackListener() { close(); }
void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// argv must not be empty, and its first entry must be a path, because posix_spawn does not search
// PATH.
Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, bool readStdout) {
  std::vector<char*> args;
  // posix_spawn wants non-const pointers. They point into argv's strings, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of other children. The copy made onto standard output
  // below does not inherit the flag, so this child can write to it.
  if (readStdout && ::pipe2(out, O_CLOEXEC) != 0) return fail("no pipe for " + argv.front());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (readStdout) ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Unless the parent gives up its write end, reading would never reach end of input after the
  // child exits.
  if (readStdout) ::close(out[1]);
  if (rc != 0) {
    if (readStdout) ::close(out[0]);
    return fail("starting " + argv.front() + " failed");
  }
  return ChildProcess(pid, out[0]);
}

// The source is emptied so that its destructor does not kill the child that has just moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), stdout_(other.stdout_) {
  other.pid_ = -1;
  other.stdout_ = -1;
}
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, or it would be left running with no owner.
    kill();
    pid_ = other.pid_;
    stdout_ = other.stdout_;
    other.pid_ = -1;
    other.stdout_ = -1;
  }
  return *this;
}
ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This call also reaps a child that has ended. Its number may then be reused by the system, so
  // it is forgotten and a later kill cannot hit another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// The wait after the signal reaps the child and leaves no zombie. Cleared members make a second
// call do nothing.
void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdout_ >= 0) ::close(stdout_);
  stdout_ = -1;
}

Result<ListeningChild> startListening(const std::vector<std::string>& argv, std::chrono::milliseconds within) {
  // Errors name the second argument when there is one, so a script run by an interpreter appears
  // under its own name.
  std::string name = argv.size() > 1 ? argv[1] : argv.front();
  // Any return with an error below destroys child, which kills the server.
  auto child = ChildProcess::start(argv, true);
  if (!child) return fail(child.error());
  auto until = std::chrono::steady_clock::now() + within;
  std::string line;
  for (;;) {
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
    // A port has at most five digits, so this much text without a line break cannot be one;
    // portFrom refuses it and the error quotes it.
    if (line.size() > 16) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(name + " did not report its port within " + std::to_string(within.count()) + " ms");
    pollfd ready{child->stdoutFd(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return fail(name + ": cannot wait for its port");
    // A timeout or an interrupted wait goes back to the top, where the deadline is checked again.
    if (polled <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(child->stdoutFd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Its standard output closed: the server ended (its own reason is on standard error).
    if (n <= 0) return fail(name + " ended before it reported its port");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  auto port = portFrom(line);
  if (!port) return fail(name + " reported \"" + line + "\" instead of its port");
  // Moving the child keeps its output pipe open for the caller.
  return ListeningChild{std::move(*child), *port};
}

}  // namespace velmora::net::testing
