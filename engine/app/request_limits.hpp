#pragma once
// The read limits the engine's loopback server puts on its clients' requests.
#include "core/http/server.hpp"

namespace velmora {

// A new connection must send its first byte within 2 s, a request's header must arrive within
// 5 s and the whole request within 15 s; a kept-alive connection may wait 60 s for its next
// request; a header may hold 8,192 bytes. The connection cap depends on the process's
// descriptors and is set by the caller.
http::ServerLimits engineRequestLimits();

}  // namespace velmora
