#pragma once
// The bytes of one leaf part, read under a limit before they are held.
#include <gmime/gmime.h>

#include <cstddef>
#include <string>

#include "core/base/error.hpp"

namespace velmora {

// The part's content with its transfer encoding undone (base64, quoted-printable,
// uuencode; an unknown encoding leaves the bytes as they are). A message/rfc822 part gives
// the embedded message as written. More than `limit` bytes fails with limitExceeded().
Result<std::string> readPartContent(GMimeObject* leaf, std::size_t limit);

}  // namespace velmora
