#pragma once
// The read limits the engine's loopback server puts on its clients' requests.
#include "core/http/server.hpp"

namespace velmora {

// A request's header must arrive within 5 s of its first byte and the whole request within 15 s;
// a connection, new or kept alive, may wait 60 s for its next request; a header may hold 8,192
// bytes. The connection cap depends on the process's
// descriptors and is set by the caller.
http::ServerLimits engineRequestLimits();

}  // namespace velmora
