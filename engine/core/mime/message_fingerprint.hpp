#pragma once
// What tells apart different messages under one Message-ID: broken mailers and list software
// reuse ids, while the copies of one message in several folders share their header fields.
#include <string>
#include <string_view>

namespace velmora {

// A short hash of the Date, Subject and From fields of a header block: a whole message, or only
// those fields as a server hands them out, give the same text. Blank runs count as one blank, so
// line endings and folding do not matter. Empty when the block has none of the three.
std::string messageFingerprint(std::string_view headerBlock);

}  // namespace velmora
