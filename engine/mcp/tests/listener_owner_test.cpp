// Reading the kernel's socket tables for the owner of the bridge's port: which listeners a
// connection to the locator's address can reach, and whose they are.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mcp/stdio/listener_owner.hpp"

using namespace velmora::agent;

namespace {

// Lines as the kernel writes them on a little-endian machine (addresses in 32-bit words of the
// machine's own order); the tests build the words from network-order bytes so they hold anywhere.
std::string word(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  unsigned char bytes[4] = {a, b, c, d};
  std::uint32_t w;
  std::memcpy(&w, bytes, 4);
  char out[9];
  std::snprintf(out, sizeof out, "%08X", w);
  return out;
}
// The address is put in as given, so the same function makes IPv6 lines from four joined words.
// The port is four hex digits, 8080 being 1F90, and the uid is the eighth field.
std::string v4Line(const std::string& address, int port, const char* state, int uid) {
  char p[5];
  std::snprintf(p, sizeof p, "%04X", port);
  return "   0: " + address + ":" + p + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kLoopback = word(127, 0, 0, 1), kAny = word(0, 0, 0, 0), kOther = word(127, 0, 0, 2);
const std::string kV6Any = word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0, 0);
const std::string kV6Loopback = word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0, 1);
const std::string kV6Mapped = word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0xFF, 0xFF) + word(127, 0, 0, 1);

}  // namespace

TEST(ListenerOwner, OnlyListenersTheConnectionCanReachAndAllOfThemOurs) {
  struct Case {
    const char* name;
    std::string v4, v6;
    std::string host;
    bool ours;
  };
  const int me = 1000, other = 1001, port = 8080;
  for (const Case& c : std::vector<Case>{
           {"ours on the address", v4Line(kLoopback, port, "0A", me), "", "127.0.0.1", true},
           {"another user's on the address", v4Line(kLoopback, port, "0A", other), "", "127.0.0.1", false},
           {"nobody listens", "", "", "127.0.0.1", false},
           {"ours on another port", v4Line(kLoopback, port + 1, "0A", me), "", "127.0.0.1", false},
           {"a connection, not a listener", v4Line(kLoopback, port, "01", me), "", "127.0.0.1", false},
           {"another user's on another loopback address", v4Line(kLoopback, port, "0A", me) + v4Line(kOther, port, "0A", other), "", "127.0.0.1", true},
           {"another user's on the IPv4 wildcard", v4Line(kAny, port, "0A", other), "", "127.0.0.1", false},
           {"another user's on the IPv6 wildcard", "", v4Line(kV6Any, port, "0A", other), "127.0.0.1", false},
           {"another user's on the mapped address", v4Line(kLoopback, port, "0A", me), v4Line(kV6Mapped, port, "0A", other), "127.0.0.1", false},
           {"ours on the IPv6 loopback", "", v4Line(kV6Loopback, port, "0A", me), "::1", true},
           {"another user's on the IPv6 loopback", "", v4Line(kV6Loopback, port, "0A", other), "::1", false},
           {"IPv4 listener for an IPv6 address", v4Line(kLoopback, port, "0A", me), "", "::1", false},
           {"mapped host", v4Line(kLoopback, port, "0A", me), "", "::ffff:127.0.0.1", true},
           {"not an address", v4Line(kLoopback, port, "0A", me), "", "localhost", false},
       }) {
    SCOPED_TRACE(c.name);
    // The tables are parsed apart, since their addresses differ in length, and then judged as one
    // list: a foreign IPv6 listener must be able to overrule our IPv4 one.
    auto listeners = listeningSockets(kHeader + c.v4, false);
    auto six = listeningSockets(kHeader + c.v6, true);
    listeners.insert(listeners.end(), six.begin(), six.end());
    EXPECT_EQ(listenersOwnedBy(listeners, c.host, port, me), c.ours);
  }
}

TEST(ListenerOwner, MalformedLinesArePassedOver) {
  // In order: a line that ends before the uid, a G among the hex digits, a port of five digits, a
  // uid too large for 32 bits, blank lines and no line at all. Each must yield no listener rather
  // than a half-read one.
  for (std::string line : {"   0: 0100007F:1F90 00000000:0000 0A\n", "   0: 0100007G:1F90 00000000:0000 0A 0:0 0:0 0 1000\n",
                           "   0: 0100007F:1F900 00000000:0000 0A 0:0 0:0 0 1000\n",
                           "   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 99999999999\n", "\n\n", ""})
    EXPECT_TRUE(listeningSockets(kHeader + line, false).empty()) << line;
}

// The cases above use made-up text; this one reads the running kernel's tables, so it also covers
// their real layout.
TEST(ListenerOwner, ThisSystemsTablesShowOurOwnListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A bound socket is not yet a listener, so the entry looked for below exists only after this
  // call.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  EXPECT_TRUE(loopbackListenerIsOurs("127.0.0.1", port));
  ::close(fd);
  // With the socket closed nobody listens on the port, and that must count as not ours.
  EXPECT_FALSE(loopbackListenerIsOurs("127.0.0.1", port));
}
