/*
 * Turns the text of the kernel's TCP socket tables into a list of listening sockets, then decides
 * whether an address and port lead only to sockets of one user. loopbackListenerIsOurs reads both
 * tables, runs each through listeningSockets with the flag for its address family, joins the lists
 * and hands them to listenersOwnedBy with the effective uid. No state is kept between calls, so
 * each check sees the tables as they are at that moment. An unreadable IPv4 table, a host that is
 * not an IP literal and a matching socket of another uid each give false.
 */
#include "mcp/stdio/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::agent {

namespace {

constexpr std::string_view kListenState = "0A";

// The eight-digit limit keeps the result within 32 bits, and both letter cases are taken. "1F90"
// runs through 1, 31, 505 and ends at 8080.
std::optional<std::uint32_t> hexWord(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// "0100007F:1F90": the address as the kernel prints it (32-bit words in the machine's own byte
// order, so copying each word back gives network order) and the port in hexadecimal.
bool parseEndpoint(std::string_view text, bool v6, Listening& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = text.substr(0, colon), port = text.substr(colon + 1);
  std::size_t words = v6 ? 4 : 1;
  // Exact widths make each eight-digit slice below a full one: 8 digits for IPv4, 32 for IPv6.
  // Four port digits cannot exceed 65535, so the later cast loses nothing.
  if (address.size() != words * 8 || port.size() != 4) return false;
  for (std::size_t i = 0; i < words; ++i) {
    auto w = hexWord(address.substr(i * 8, 8));
    if (!w) return false;
    // On a little-endian machine "0100007F" is stored as the bytes 7F 00 00 01, which is
    // 127.0.0.1.
    std::memcpy(out.address + i * 4, &*w, 4);
  }
  auto p = hexWord(port);
  if (!p) return false;
  out.port = static_cast<std::uint16_t>(*p);
  out.v6 = v6;
  return true;
}

// The views point into the caller's text and must not outlive it. Runs of blanks give no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool allZero(const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

std::string readWhole(const char* path, bool& ok) {
  std::ifstream in(path);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<Listening> listeningSockets(std::string_view table, bool v6) {
  std::vector<Listening> out;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    auto f = fields(line);
    // The table's heading line drops out here too, as its fourth column is not the listen state.
    // Eight fields are needed because the uid is read from f[7].
    if (f.size() < 8 || f[3] != kListenState) continue;
    Listening l;
    if (!parseEndpoint(f[1], v6, l)) continue;
    std::string_view uid = f[7];
    // With only digits, and ten at most, stoull cannot throw. 4294967296 still gets past this line
    // and is dropped by the range test below.
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    unsigned long long u = std::stoull(std::string(uid));
    if (u > 0xFFFFFFFFull) continue;
    l.uid = static_cast<uid_t>(u);
    out.push_back(l);
  }
  return out;
}

bool listenersOwnedBy(const std::vector<Listening>& listeners, const std::string& host, std::uint16_t port, uid_t uid) {
  in_addr v4{};
  in6_addr v6{};
  bool isV4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
  if (!isV4 && inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (!isV4 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    isV4 = true;
  }
  bool found = false;
  for (const Listening& l : listeners) {
    if (l.port != port) continue;
    bool reaches;
    if (!l.v6) {
      reaches = isV4 && (std::memcmp(l.address, &v4, 4) == 0 || allZero(l.address, 4));
    } else if (allZero(l.address, 16)) {
      reaches = true;  // "::" takes IPv4 connections too unless it is IPv6-only, which the table does not say
    } else if (isV4) {
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      reaches = std::memcmp(l.address, mapped, 12) == 0 && std::memcmp(l.address + 12, &v4, 4) == 0;
    } else {
      reaches = std::memcmp(l.address, v6.s6_addr, 16) == 0;
    }
    if (!reaches) continue;
    // One foreign match settles it, wherever it stands in the list: for uid 1000, a wildcard
    // listener of uid 1001 on the same port gives false even if 1000 holds the exact address.
    if (l.uid != uid) return false;
    found = true;
  }
  return found;
}

bool loopbackListenerIsOurs(const std::string& host, std::uint16_t port) {
  bool v4Read = false, v6Read = false;
  std::vector<Listening> all = listeningSockets(readWhole("/proc/net/tcp", v4Read), false);
  std::vector<Listening> six = listeningSockets(readWhole("/proc/net/tcp6", v6Read), true);
  all.insert(all.end(), six.begin(), six.end());
  // Without IPv6 in the kernel there is no tcp6 table; without the IPv4 table nothing can be known.
  if (!v4Read) return false;
  return listenersOwnedBy(all, host, port, ::geteuid());
}

}  // namespace velmora::agent
