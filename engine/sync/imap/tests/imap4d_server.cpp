/*
 * Runs GNU imap4d for tests on a loopback port, with one process for each connection. start()
 * obtains the program, writes a user, an empty INBOX and a configuration into a temporary
 * directory, and then lets a thread accept connections and hand each socket to a new imap4d as its
 * standard input and output. The files must be complete before that thread starts, because it
 * reads their paths without a lock. deliver() appends mail to the same INBOX under a dot-lock, and
 * the destructor stops the thread before it kills the processes.
 */
#include "imap4d_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace velmora::imap::testing {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The password's SHA-512 crypt(3) hash, which imap4d's "generic" authentication compares with.
constexpr const char* kPasswordHash =
    "$6$velmoratest$PJ9xZe.uFS21lMbqHvpA0RLDqrX8KoenNob3c0yDgDgBPX.0UMLXdSUGHYw/f8TAo.IAi5LaPL60EcM8VSXda1";

Status writeFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  if (!f) return fail("cannot write " + path.string());
  return {};
}

// The unpacked imap4d: the fetch script prints its path, fetching it first when the cache lacks it.
Result<std::string> fetchImap4d() {
  // Error output is merged in, so a failed fetch can show the script's own explanation.
  FILE* out = ::popen(fmt::format("'{}' 2>&1", IMAP4D_FETCH).c_str(), "r");
  if (!out) return fail("cannot run " + std::string(IMAP4D_FETCH));
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  int rc = ::pclose(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The path is the last line, whatever was printed before it: "unpacking\n/x/imap4d" gives
  // "/x/imap4d". Output without a line break is taken whole.
  std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  // The exit status alone is not enough: empty output, or a last line that names no file, also
  // counts as a failure.
  if (rc != 0 || !fs::exists(last))
    return fail(fmt::format("imap4d could not be fetched and unpacked ({}): {}", IMAP4D_FETCH, text));
  return last;
}

// Waits for the greeting on a new connection: the server runs and reads its configuration.
Status greets(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at its 10-second deadline even when nothing
      // arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!got.starts_with("* OK")) return fail("imap4d did not greet: " + got);
  return {};
}

}  // namespace

Result<std::unique_ptr<Imap4dServer>> Imap4dServer::start() {
  std::unique_ptr<Imap4dServer> s(new Imap4dServer());
  auto program = fetchImap4d();
  if (!program) return fail(program.error());
  s->program_ = *program;
  fs::path root = s->dir_.path();
  if (root.empty()) return fail("no temporary directory");
  fs::create_directories(root / "domains");
  fs::create_directories(root / "home");
  // A virtual user of domain example.com, mapped to the user running the test: imap4d switches
  // to that user after the login, which is no switch at all.
  auto line = fmt::format("alice:{}:{}:{}:Alice:{}:/bin/sh\n", kPasswordHash, ::getuid(), ::getgid(),
                          (root / "home").string());
  // The file is named after the domain, as virtdomain looks users up in one passwd file per
  // domain.
  if (auto w = writeFile(root / "domains" / "example.com", line); !w) return fail(w.error());
  s->inbox_ = (root / "home" / "INBOX").string();
  if (auto w = writeFile(s->inbox_, ""); !w) return fail(w.error());
  s->config_ = (root / "imap4d.conf").string();
  auto config = fmt::format(
      "logging {{ syslog no; }};\n"
      "auth {{ authorization virtdomain; authentication generic; }};\n"
      "virtdomain {{ passwd-dir \"{}\"; }};\n",
      (root / "domains").string());
  if (auto w = writeFile(s->config_, config); !w) return fail(w.error());
  s->logFile_ = (root / "imap4d.log").string();
  if (s->listener_.fd() < 0) return fail("no loopback port for imap4d");
  s->port_ = s->listener_.port();
  // The thread holds a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller; the destructor joins the thread before the object goes.
  s->acceptor_ = std::thread([raw = s.get()] { raw->serve(); });
  if (auto g = greets(s->port_); !g) return fail(g.error().text() + " " + s->log());
  return s;
}

void Imap4dServer::serve() {
  while (true) {
    // Close-on-exec keeps this descriptor out of the child; the copies made for standard input and
    // output do not inherit the flag and stay open.
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept ends the thread, which is how the destructor's shutdown stops it.
    if (fd < 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string configArg = "--config-file=" + config_;
    char* argv[] = {program_.data(), const_cast<char*>("--inetd"), configArg.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    // The parent's copy of the socket is closed by now, so after a failed spawn the client just
    // sees its connection end.
    if (rc != 0) continue;
    std::lock_guard lock(mu_);
    children_.push_back(pid);
  }
}

Imap4dServer::~Imap4dServer() {
  if (listener_.fd() >= 0) ::shutdown(listener_.fd(), SHUT_RDWR);
  // Once the thread is joined, no further child can be added, so the loop below reaches them all.
  // Each is reaped only there, so a pid still belongs to its child when it is killed.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Before any imap4d has written, the file may be missing, and the result is an empty string.
std::string Imap4dServer::log() const {
  std::ifstream f(logFile_);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

Status Imap4dServer::deliver(const std::string& raw) {
  // An mbox message: the "From " separator line, the text with LF line ends and body lines that
  // begin with "From " quoted, and an empty line.
  std::string text = "From bob@example.com Fri Dec 18 06:00:00 2026\n";
  // For example, "Hi\r\nFrom here\r\n" becomes "Hi\n>From here\n". An unquoted "From " would start
  // a new message in the mbox.
  std::istringstream lines(raw);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.starts_with("From ")) text += '>';
    text += l + "\n";
  }
  text += "\n";
  // The dot-lock a delivery agent takes: made exclusively, so it waits while imap4d holds it.
  const std::string lock = inbox_ + ".lock";
  const auto until = std::chrono::steady_clock::now() + 10s;
  int fd = -1;
  while ((fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0) {
    // Only an existing lock is worth waiting for; other errors fail at once.
    if (errno != EEXIST || std::chrono::steady_clock::now() > until) return fail("cannot take the INBOX's dot-lock");
    std::this_thread::sleep_for(10ms);
  }
  auto pid = std::to_string(::getpid()) + "\n";
  bool wrote = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  {
    // The inner block closes the stream, and so flushes it, before the lock is removed.
    std::ofstream f(inbox_, std::ios::app | std::ios::binary);
    f << text;
    wrote = wrote && static_cast<bool>(f);
  }
  ::unlink(lock.c_str());
  // The lock is already gone here, so a failed write does not block later deliveries.
  if (!wrote) return fail("cannot append to the INBOX");
  return {};
}

}  // namespace velmora::imap::testing
