#pragma once
// Who listens on a loopback port. The bridge's port in the locator may have been taken by another
// user's process once the engine stopped; before the `--mcp` client sends a token or a tool's
// arguments there, it makes sure the listener belongs to its own user, as the kernel's socket
// tables (/proc/net/tcp and tcp6) report it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::agent {

// One listening socket of a socket table.
struct Listening {
  bool v6 = false;
  unsigned char address[16] = {};  // network order; the first four bytes for IPv4
  std::uint16_t port = 0;
  uid_t uid = 0;
};

// The listening sockets of one /proc/net/tcp or tcp6 text; lines that do not parse are passed over.
std::vector<Listening> listeningSockets(std::string_view table, bool v6);

// Whether a connection to `host` (a loopback IP literal) and `port` reaches only listeners of
// `uid` among `listeners`: the exact address, the IPv4-mapped form and the wildcard addresses
// count. False when nobody listens there.
bool listenersOwnedBy(const std::vector<Listening>& listeners, const std::string& host, std::uint16_t port, uid_t uid);

// The check on this system's own tables for the effective user; false when they cannot be read.
bool loopbackListenerIsOurs(const std::string& host, std::uint16_t port);

}  // namespace velmora::agent
