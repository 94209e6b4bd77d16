/*
 * Sets the read limits; runEngineMode adds maxConnections to them before it builds the server.
 */
#include "app/request_limits.hpp"

namespace velmora {

http::ServerLimits engineRequestLimits() {
  http::ServerLimits limits;
  limits.headerTimeout = std::chrono::seconds(5);
  limits.requestTimeout = std::chrono::seconds(15);
  limits.idleTimeout = std::chrono::seconds(60);
  limits.maxHeaderBytes = 8192;
  return limits;
}

}  // namespace velmora
