#pragma once
// Child-process launcher: starts a program with three pipes and turns its standard-output lines,
// standard-error lines and termination into one ordered queue (termination always last, after
// the last line of both streams). The write end of the child's standard input is kept open by
// the handle and never written to. The child runs in a process group of its own, so signals sent
// to this program's group do not reach it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error_text.hpp"

namespace velmora::desktop {

struct StdoutLine {
  std::string bytes;
};
struct StderrLine {
  std::string bytes;
};
struct LauncherError {
  std::string text;
};
struct Terminated {
  std::optional<int> code;    // absent when a signal ended the process
  std::optional<int> signal;  // absent otherwise
};
using ChildEvent = std::variant<StdoutLine, StderrLine, LauncherError, Terminated>;

// Many producers, one consumer; `next` answers nothing once the queue has ended and is empty.
class ChildEvents {
 public:
  void push(ChildEvent event);
  void end();
  std::optional<ChildEvent> next();
  std::optional<ChildEvent> next(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<ChildEvent> events_;
  bool ended_ = false;
};

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // "NAME=value", the whole environment of the child
};

// Shared with the thread that reaps the child, so the handle never signals a reaped process id.
struct ChildStatus;

class ChildHandle {
 public:
  ChildHandle(pid_t pid, int stdinFd, std::shared_ptr<ChildStatus> status);
  ~ChildHandle();  // kills the child if it still runs
  ChildHandle(ChildHandle&&) noexcept;
  ChildHandle& operator=(ChildHandle&&) = delete;
  ChildHandle(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }
  bool exited() const;
  // Forced kill; also closes the standard input. Errors are ignored.
  void kill();
  // Closes standard input so the child can end by itself; waits up to `grace` for it to exit,
  // then kills it. Answers whether it ended by itself.
  bool stop(std::chrono::steady_clock::duration grace);

 private:
  void closeStdin();
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::shared_ptr<ChildStatus> status_;
};

struct Spawned {
  std::shared_ptr<ChildEvents> events;
  std::unique_ptr<ChildHandle> child;
};

// The system's error text when the program cannot be started (missing, not executable).
Outcome<Spawned> spawnChild(const ChildCommand& command);

}  // namespace velmora::desktop
