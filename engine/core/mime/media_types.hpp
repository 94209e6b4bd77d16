#pragma once
// File extensions and media types from a table compiled into the engine, so that names
// given to unnamed attachments do not depend on the machine's own type files.
#include <string_view>

namespace velmora {

// The usual extension, with its dot, of a media type ("application/pdf" gives ".pdf"), or
// empty when the type is not known. Parameters and letter case of the type are ignored.
std::string_view extension(std::string_view mediaType);

// The media type of a file extension (with or without its dot, any letter case), or empty.
std::string_view mediaTypeForExtension(std::string_view ext);

}  // namespace velmora
