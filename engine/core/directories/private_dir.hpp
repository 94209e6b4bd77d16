#pragma once
#include <string>

#include "core/base/error.hpp"

namespace velmora {

inline constexpr const char* kNotARealDirectory = "mail data must be stored in a real directory";

// Creates `path` (and missing parents) readable by the user only, and tightens an existing one to
// 0700. A symbolic link, a file or anything else that is not a plain directory is refused, so mail
// data never ends up somewhere another party pointed us to.
Status privateDir(const std::string& path);

}  // namespace velmora
