// Starting a test server: the port taken for it is the one it reports having bound, so a test
// never talks to another process's server, even one answering on the port it meant to use.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "testing/test_support.hpp"

using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// A connection to 127.0.0.1:port; -1 when refused.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads byte by byte up to the newline, which is dropped while a CR before it stays; a closed or
// failed connection ends the line early.
std::string firstLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

// Whether another socket can be bound to 127.0.0.1:port, with or without SO_REUSEADDR.
bool bindable(std::uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The port counts as bindable only if the socket can also listen on it; listen is not tried once
  // bind has failed.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// startListening takes the port from what the program prints. A program that ends first, prints
// something other than a valid port or stays silent must give an error and no port.
TEST(StartingATestServer, OnlyThePortTheServerReportsIsTakenForIt) {
  TempDir spool;
  // extra goes at the end, so that a case can add --port to the common arguments.
  auto smtpServer = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{SMTP_TEST_PYTHON, SMTP_TEST_SERVER, "--mode", "plain", "--spool", spool.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  // Another process's server, answering on the port the failing case asks for.
  LoopbackListener someoneElses;
  ASSERT_GT(someoneElses.port(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds within;
    std::string error;  // empty: started
  };
  // 65536 is one past the largest port and would become 0 if cut to 16 bits. exec puts sleep in
  // the shell's place, so the process that was started is itself the one to stop. Only the silent
  // program gets 300 ms, because that case has to run into its limit.
  const std::vector<Case> cases = {
      {"a server on a port the system picked", smtpServer({}), 20s, ""},
      {"a server that cannot listen where another already does",
       smtpServer({"--port", std::to_string(someoneElses.port())}), 20s, "ended before it reported its port"},
      {"a program that ends at once", {"/bin/sh", "-c", "exit 3"}, 20s, "ended before it reported its port"},
      {"a program that writes something else first",
       {"/bin/sh", "-c", "echo listening; exec sleep 30"}, 20s, "reported \"listening\" instead of its port"},
      {"a port out of range", {"/bin/sh", "-c", "echo 65536; exec sleep 30"}, 20s, "instead of its port"},
      {"a program that never reports", {"/bin/sh", "-c", "exec sleep 30"}, 300ms, "did not report its port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = startListening(c.argv, c.within);
    if (!c.error.empty()) {
      ASSERT_FALSE(started) << "taken as started on port " << started->port;
      EXPECT_NE(started.error().text().find(c.error), std::string::npos) << started.error().text();
      continue;
    }
    ASSERT_TRUE(started) << started.error().text();
    // The other listener still holds its port, so equal ports would mean that the wrong server was
    // taken for this one.
    EXPECT_NE(started->port, someoneElses.port());
    int fd = connectTo(started->port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(firstLine(fd).starts_with("220 mail.test ")) << "the reported port is the server's own";
    ::close(fd);
  }
}

TEST(StartingATestServer, AClosedPortRefusesAndCannotBeTakenWhileHeld) {
  // Declared outside the block so that the port can be tried again after closed is gone.
  std::uint16_t port;
  {
    ClosedPort closed;
    port = closed.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(connectTo(port), -1) << "nothing answers there";
    // SO_REUSEADDR relaxes the rules for bind, so the hold has to stand with and without it.
    for (bool reuse : {false, true}) EXPECT_FALSE(bindable(port, reuse)) << "reuse " << reuse;
  }
  EXPECT_TRUE(bindable(port, false)) << "given back when the value ends";
}

}  // namespace
