/*
 * Reads the bridge's locator from the data directory and returns its URL, its two keys and the
 * open descriptor, or an error text. readLocator checks the file's kind, owner and mode, then its
 * size, then the JSON, then the form of each value. The URL goes through bridgeAddress, which also
 * serves callers that need host and port apart. A refusal after the open closes the descriptor; on
 * success it passes to the caller in Locator::fd, who has to close it.
 */
#include "mcp/stdio/locator_file.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace velmora::agent {

namespace {

bool loopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

bool validPort(std::string_view port) {
  // Checking digits and length first keeps stoi from throwing; "99999" gets through to the range
  // test and fails there.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

}  // namespace

bool bridgeTokenForm(const std::string& token) {
  return token.size() == 52 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

std::optional<BridgeAddress> bridgeAddress(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string authority = rest.substr(0, slash), path = rest.substr(slash);
  if (path != "/tool") return std::nullopt;  // also refuses a query or a fragment
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string host, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    // For "[::1]:8080" the bracket closes at 4, the colon must stand at 5 and the port starts at
    // 6.
    if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':') return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
    if (host.find('%') != std::string::npos || host.find(':') == std::string::npos) return std::nullopt;
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The split was made at the last colon, so one left in the host means an IPv6 literal without
    // brackets, such as "::1:8080", where the port's start is ambiguous.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (!validPort(port) || !loopbackAddress(host)) return std::nullopt;
  return BridgeAddress{host, static_cast<std::uint16_t>(std::stoi(port))};
}

bool loopbackBridgeURL(const std::string& url) { return bridgeAddress(url).has_value(); }

Result<Locator> readLocator(const std::string& dataDir) {
  const std::string path = dataDir + "/mcp-locator.json";
  // Opened once, without following a link and without waiting on a FIFO; everything below is
  // checked on what was opened, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW makes open fail with ELOOP when the file itself is a symbolic link. Other failures,
  // a missing file among them, are reported as the engine not running.
  if (fd < 0) return fail(errno == ELOOP ? kUnsafeLocator : kNotRunning);
  auto refuse = [&](const char* text) {
    ::close(fd);
    return fail(text);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(kInvalidLocatorFile);
  // The mask keeps the group and other bits: mode 0600 passes, 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return refuse(kUnsafeLocator);
  if (st.st_size > 4096) return refuse(kInvalidLocatorFile);
  // One byte more than the limit, so a file that grew after fstat shows up as got == 4097 and is
  // refused below.
  std::string bytes(4097, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may change errno.
      std::string message = std::strerror(errno);
      ::close(fd);
      return fail(message);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 4096) return refuse(kInvalidLocatorFile);
  bytes.resize(got);
  // With exceptions off, malformed text gives a discarded value. The tests below check for that
  // and for an object before looking up a key.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  auto text = [&](const char* key) { return doc.contains(key) && doc[key].is_string(); };
  if (doc.is_discarded() || !doc.is_object() || !text("url") || !text("token") || !text("proofKey"))
    return refuse(kInvalidLocator);
  Locator l{doc["url"].get<std::string>(), doc["token"].get<std::string>(), doc["proofKey"].get<std::string>(), fd};
  // The token is sent to the bridge, so a proof key equal to it would no longer be a secret of its
  // own.
  if (!bridgeTokenForm(l.token) || !bridgeTokenForm(l.proofKey) || l.proofKey == l.token || !loopbackBridgeURL(l.url))
    return refuse(kInvalidLocator);
  return l;
}

}  // namespace velmora::agent
