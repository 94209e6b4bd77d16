#pragma once
// `velmora-engine --mcp`: the Model Context Protocol over standard input and output, one JSON-RPC
// message a line, forwarding every tool call to the running engine's tool bridge. Nothing but
// protocol messages is ever written to standard output.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/base/error.hpp"

namespace velmora {

// Checks the locator in `dataDir` and serves until standard input ends.
Status runMCPStdio(const std::string& dataDir);

namespace agent {

// The versions this server speaks, newest first; a client asking for another gets the newest.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Serves one session on the given descriptors against the bridge at `url` with `token`, trusting
// only answers proven with `proofKey`.
Status serveStdio(int in, std::FILE* out, const std::string& url, const std::string& token,
                  const std::string& proofKey, std::chrono::milliseconds bridgeTimeout = std::chrono::seconds(12));

}  // namespace agent

}  // namespace velmora
