#pragma once
// Where opened attachments are written, and how a copy is created there without ever
// overwriting a file the user already has.
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora {

// VELMORA_DOWNLOADS as given; else the Downloads folder of the user's folder settings
// (XDG_DOWNLOAD_DIR in user-dirs.dirs, which may be localised); else ~/Downloads. The folder is
// created when missing; a temporary folder is never used.
std::string downloadsFolder();

// Writes `content` into `folder` under `name`, or "stem (2).ext", "stem (3).ext" and so on when
// the name is taken. Gives the path of the new file; a failed write leaves no partial copy.
Result<std::string> writeUniqueFile(const std::string& folder, const std::string& name, std::string_view content);

}  // namespace velmora
