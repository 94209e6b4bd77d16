#pragma once
// The one guard in front of the route table: fixed safety headers on every answer, the origin
// check, preflight answers without a token, the bearer token compared in constant time, and the
// request body cap. A connection whose request lacked the token is closed after the answer.
#include <cstddef>
#include <string>
#include <vector>

#include "core/http/request.hpp"

namespace velmora::http {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The origin under which the desktop program's web view serves its own pages.
std::vector<std::string> desktopOrigins();

// `expectedAuthorization` is "Bearer " followed by the token.
Handler withAuth(std::vector<std::string> allowedOrigins, std::string expectedAuthorization, Handler inner);

}  // namespace velmora::http
