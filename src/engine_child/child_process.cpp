#include "engine_child/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace velmora::desktop {

struct ChildStatus {
  std::mutex mu;
  std::condition_variable done;
  bool reaped = false;
};

void ChildEvents::push(ChildEvent event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void ChildEvents::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ready_.notify_all();
}

std::optional<ChildEvent> ChildEvents::next() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !events_.empty() || ended_; });
  if (events_.empty()) return std::nullopt;
  ChildEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<ChildEvent> ChildEvents::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ready_.wait_until(lock, deadline, [&] { return !events_.empty() || ended_; });
  if (events_.empty()) return std::nullopt;
  ChildEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

ChildHandle::ChildHandle(pid_t pid, int stdinFd, std::shared_ptr<ChildStatus> status)
    : pid_(pid), stdin_(stdinFd), status_(std::move(status)) {}

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)), status_(std::move(other.status_)) {}

ChildHandle::~ChildHandle() {
  if (pid_ > 0) kill();
}

bool ChildHandle::exited() const {
  if (!status_) return true;
  std::lock_guard lock(status_->mu);
  return status_->reaped;
}

void ChildHandle::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void ChildHandle::kill() {
  if (status_) {
    // Under the status lock the process id cannot have been reaped and reused.
    std::lock_guard lock(status_->mu);
    if (!status_->reaped && pid_ > 0) ::kill(pid_, SIGKILL);
  }
  closeStdin();
  pid_ = -1;
}

bool ChildHandle::stop(std::chrono::steady_clock::duration grace) {
  closeStdin();
  bool byItself = true;
  if (status_) {
    std::unique_lock lock(status_->mu);
    byItself = status_->done.wait_for(lock, grace, [&] { return status_->reaped; });
  }
  if (!byItself) kill();
  pid_ = -1;
  return byItself;
}

namespace {

struct Pipe {
  int read = -1, write = -1;
};

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{fds[0], fds[1]};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Lines end at "\n", which is removed; a last line without one is delivered too.
template <class Line>
void readLines(int fd, ChildEvents& events) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      events.push(LauncherError{std::string("reading a pipe of the child: ") + std::strerror(errno)});
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      events.push(Line{pending.substr(start, nl - start)});
    pending.erase(0, start);
  }
  if (!pending.empty()) events.push(Line{std::move(pending)});
  ::close(fd);
}

}  // namespace

Outcome<Spawned> spawnChild(const ChildCommand& command) {
  auto in = makePipe(), out = makePipe(), err = makePipe();
  auto cleanup = [&] {
    for (auto* p : {&in, &out, &err})
      if (*p) {
        closeFd((*p)->read);
        closeFd((*p)->write);
      }
  };
  if (!in || !out || !err) {
    std::string text = std::string("creating pipes: ") + std::strerror(errno);
    cleanup();
    return refuse(text);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write, STDERR_FILENO);
  // The child starts with default signal handling whatever this program set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group of its own keeps the child out of reach of the signals a terminal sends to
  // this program's group (Ctrl+C, a closed terminal): this program decides when the child ends,
  // after it has finished quitting. The child still ends with this program, at the end of its
  // standard input.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return refuse(command.program + ": " + std::strerror(rc));
  }
  closeFd(in->read);
  closeFd(out->write);
  closeFd(err->write);

  auto events = std::make_shared<ChildEvents>();
  auto status = std::make_shared<ChildStatus>();
  std::thread outReader(readLines<StdoutLine>, out->read, std::ref(*events));
  std::thread errReader(readLines<StderrLine>, err->read, std::ref(*events));
  // The exit is known as soon as it happens (a stop waits for it, even while something the
  // child started still holds its pipes), but termination is queued only after both streams
  // have ended, so it always comes last.
  std::thread([pid, events, status, outReader = std::move(outReader), errReader = std::move(errReader)]() mutable {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(status->mu);
      status->reaped = true;
    }
    status->done.notify_all();
    outReader.join();
    errReader.join();
    Terminated t;
    if (WIFEXITED(raw)) t.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) t.signal = WTERMSIG(raw);
    events->push(t);
    events->end();
  }).detach();

  return Spawned{events, std::make_unique<ChildHandle>(pid, in->write, status)};
}

}  // namespace velmora::desktop
