/*
 * Forks and executes a program with pipes on its standard streams, then lets a test talk to it and
 * collect its end. Output passes through a line buffer that readLine and restOfStdout share. The
 * exit status is collected once and kept, and the other methods decide by it whether the child
 * still runs. Collecting all remaining output ends the child first.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

namespace {

// Reads until every write end of the pipe is closed, so it blocks as long as a process holds one.
// A descriptor of -1 gives an empty string.
std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // Close-on-exec keeps the pipe ends out of the new program, while the copies made by dup2 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  int in[2] = {-1, -1}, out[2], err[2];
  if ((!options.stdinFile && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  int fileIn = -1;
  if (options.stdinFile) {
    fileIn = ::open(options.stdinFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (fileIn < 0) throw std::runtime_error("open stdin file");
  }
  std::vector<std::string> argStrings = {options.program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  // These point into the strings above, which must not change any more. All of it is built before
  // the fork, so the child has only system calls left to make.
  std::vector<char*> argv, envp;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The child leaves this branch only through execve or _exit, which skips the exit handlers and
  // stream buffers copied from the parent. Status 126 means the limit was refused, 127 that the
  // program could not be started.
  if (pid_ == 0) {
    ::dup2(options.stdinFile ? fileIn : in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (options.openFiles) {
      rlimit limit{static_cast<rlim_t>(options.openFiles->first), static_cast<rlim_t>(options.openFiles->second)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent drops its copies of the child's ends; with its own write end of stdout open,
  // reading would never reach the end. With an input file stdin_ stays -1.
  if (options.stdinFile) {
    ::close(fileIn);
  } else {
    ::close(in[0]);
    stdin_ = in[1];
  }
  ::close(out[1]);
  ::close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (running()) kill();
  for (int fd : {stdin_, stdout_, stderr_})
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines: after "a\nb\n" this call returns "a\n" and the next one
    // "b\n" without polling.
    if (size_t nl = outBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl + 1);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    // A last piece without a newline stays in the buffer for restOfStdout.
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::writeStdin(std::string_view bytes) {
  while (!bytes.empty() && stdin_ >= 0) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // After closeStdin the loop is skipped, so this is true only for empty input.
  return bytes.empty();
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A collected child cannot be waited for again, and its pid may be reused, so the kept status
  // answers from then on.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A limit of zero still asks once, because wait looks at the child before the deadline.
bool ChildProcess::running() { return !status_ && !wait(std::chrono::milliseconds(0)); }

void ChildProcess::kill() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(20));
}

std::string ChildProcess::restOfStdout() {
  // Reading to the end of a live child's output would wait forever.
  if (running()) kill();
  // Bytes that readLine took from the pipe but did not return come first, which keeps the output
  // in order.
  std::string rest = std::move(outBuffer_);
  outBuffer_.clear();
  return rest + drain(stdout_);
}

std::string ChildProcess::allStderr() {
  if (running()) kill();
  return drain(stderr_);
}

}  // namespace velmora::testing
