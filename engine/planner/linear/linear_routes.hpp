#pragma once
// The Linear connection over HTTP.
#include "core/http/router.hpp"

namespace velmora {

class LinearImport;

// GET /linear, PUT /linear, DELETE /linear and POST /linear/pull. Without an import (an engine
// assembled without one) every request is refused with a server error.
void linearRoutes(http::Router& router, LinearImport* linear);

}  // namespace velmora
