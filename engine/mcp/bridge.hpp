#pragma once
// The local tool bridge: POST /tool on its own loopback listener, guarded by its own token.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/http/request.hpp"

namespace velmora {

class mcpManager;

inline constexpr std::size_t kBridgeBodyLimit = 65536;

// The handler of one bridge: 404 for anything but POST /tool, 401 without the exact bearer
// token, 400 for a body that is not one bridge request, else the dispatcher's answer. Every
// answer to an authorised request carries the proof header, made with `proofKey`; a connection
// whose request was not authorised is closed after the answer.
http::Handler bridgeHandler(mcpManager& manager, std::string token, std::string proofKey,
                            std::chrono::milliseconds toolDeadline);

}  // namespace velmora
