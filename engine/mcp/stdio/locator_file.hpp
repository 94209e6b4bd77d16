#pragma once
// Reading the bridge's locator in the `--mcp` process. Every check runs on the open file: it
// must be a regular file owned by the caller with no group or other permission, at most 4096
// bytes, naming a loopback bridge address, a token of the form the engine makes, and the key
// that proves the bridge's answers (never sent anywhere, unlike the token).
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace velmora::agent {

struct Locator {
  std::string url, token, proofKey;
  int fd = -1;  // the open locator, kept open while serving
};

inline constexpr const char* kNotRunning = "Velmora must be running with MCP enabled";
inline constexpr const char* kUnsafeLocator = "unsafe MCP locator permissions";
inline constexpr const char* kInvalidLocatorFile = "invalid MCP locator file";
inline constexpr const char* kInvalidLocator = "invalid MCP locator";

Result<Locator> readLocator(const std::string& dataDir);

// 52 characters of A-Z and 2-7.
bool bridgeTokenForm(const std::string& token);
// "http" (any case), a loopback IP literal with a port, path exactly "/tool", no query.
bool loopbackBridgeURL(const std::string& url);

struct BridgeAddress {
  std::string host;  // the IP literal, without brackets
  std::uint16_t port = 0;
};
// The address of a URL that passes loopbackBridgeURL, else none.
std::optional<BridgeAddress> bridgeAddress(const std::string& url);

}  // namespace velmora::agent
