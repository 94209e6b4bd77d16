#pragma once
// Starts a program as a child process with exactly the environment a test gives it, and talks to
// its standard streams.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Standard input: a pipe the test holds open (the default), or this file.
  std::optional<std::string> stdinFile{};
  // Open-descriptor limits (soft, hard) set in the child before it starts.
  std::optional<std::pair<unsigned long, unsigned long>> openFiles{};
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output (newline included), or nothing at its end or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Writes to the child's standard input; false once it cannot take more.
  bool writeStdin(std::string_view bytes);
  void closeStdin();
  // Exit status, or 128 + signal; nothing if it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void kill();
  pid_t pid() const { return pid_; }
  // Everything left on standard output and standard error; a child still running is killed first.
  std::string restOfStdout();
  std::string allStderr();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string outBuffer_;
  std::optional<int> status_;
};

}  // namespace velmora::testing
