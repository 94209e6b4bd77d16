#pragma once
#include <string>
#include <vector>

#include "core/http/router.hpp"

namespace velmora {

// The routes of the calendar, the assistant, the protocol settings and Google
// sign-in, which this engine does not carry yet. Each answers 500 with a sentence
// saying so, so that the route table stays complete and nothing pretends to work. Routes under
// the path prefixes in `built` have real handlers and are left out.
void registerPendingRoutes(http::Router& router, const std::vector<std::string>& built = {});

}  // namespace velmora
