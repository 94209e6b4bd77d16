#pragma once
// Helpers for the tests of the mail and web clients and of the areas that use them: a throw-away
// certificate authority, loopback ports that are the test's alone, child processes that die with
// the test, and a scripted fake server on plain sockets (with an optional TLS upgrade) for
// behaviour a real server will not show.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::net::testing {

// A private temporary directory, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CertFiles {
  std::string certFile;  // PEM
  std::string keyFile;   // PEM, unencrypted
};

// A CA and a server certificate it issued, for DNS names and IP literals in `names`.
struct TestPki {
  std::string caFile;  // PEM of the CA certificate: the trust store for tests
  CertFiles server;
};

// Writes a fresh CA and a server certificate (by default for "localhost", 127.0.0.1 and ::1)
// into dir.
Result<TestPki> makeTestPki(const std::filesystem::path& dir,
                            const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});
// A certificate that signs itself: trusted by nobody.
Result<CertFiles> makeSelfSigned(const std::filesystem::path& dir, const std::vector<std::string>& names);
// A server certificate for other names, issued by the CA in pki (host-name mismatch tests).
Result<CertFiles> issueFor(const TestPki& pki, const std::filesystem::path& dir,
                           const std::vector<std::string>& names, const std::string& stem);

// A port on 127.0.0.1 that refuses every connection for as long as the value lives: it is bound
// here and never listened on, so no other process can start listening on it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A socket listening on 127.0.0.1 on a port the system chose, to hand to a server process:
// the port is ours from the start, so nobody else can answer on it.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Closes this process's copy (a child that was handed the socket keeps its own).
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A child process killed (SIGKILL) and reaped when the value is destroyed.
class ChildProcess {
 public:
  // With `readStdout`, the child's standard output is a pipe the test reads through stdoutFd().
  static Result<ChildProcess> start(const std::vector<std::string>& argv, bool readStdout = false);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  int stdoutFd() const { return stdout_; }
  bool running();
  void kill();

 private:
  explicit ChildProcess(pid_t pid, int stdoutFd = -1) : pid_(pid), stdout_(stdoutFd) {}
  pid_t pid_ = -1;
  // The read end of the child's standard output, when the test reads it; kept open while the
  // child runs so that its later writes never fail.
  int stdout_ = -1;
};

// A server process listening on a port it chose itself.
struct ListeningChild {
  ChildProcess child;
  std::uint16_t port = 0;
};
// Starts argv, a server that listens on a port the system picks for it (port 0) and writes
// that port as the first line of its standard output once it accepts connections, and waits
// for that line. A server that ends or writes anything else first is a failure: the port it
// reports is the only one taken for it, so another process answering elsewhere never counts.
Result<ListeningChild> startListening(const std::vector<std::string>& argv, std::chrono::milliseconds within);

// The server side of one accepted connection, used by a script running on its own thread.
class Peer {
 public:
  explicit Peer(int fd);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool send(std::string_view bytes);
  // A line without CRLF, or nothing at end of input/error.
  std::optional<std::string> readLine();
  // Exactly n bytes, or nothing at end of input/error.
  std::optional<std::string> readBytes(std::size_t n);
  // Server side of a TLS handshake with the given certificate.
  bool startTls(const CertFiles& cert);
  // Blocks until the client closes or fails; true when the client closed.
  bool waitForClose(std::chrono::milliseconds within);
  // Caps what the system holds for this side before the script reads it, so that a script that
  // reads slowly holds the client back instead of the system taking its bytes ahead.
  void limitReceiveBuffer(int bytes);
  void close();

  struct Tls;

 private:
  int fd_;
  std::unique_ptr<Tls> tls_;
  std::string buffer_;
};

// Listens on 127.0.0.1 (ephemeral port), accepts one connection and runs the script on it.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();  // closes the listener and joins the script thread
  std::uint16_t port() const { return port_; }
  // Waits for the script to finish (it runs until it returns).
  void join();

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::net::testing
