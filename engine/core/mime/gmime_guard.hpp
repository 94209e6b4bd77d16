#pragma once
// Input kept away from a GMime path that loses memory: an address whose domain literal is
// followed by a comment that never closes ("c@[](") leaks on every parse, in a header of the
// message itself or of a message inside it, also where GMime only reaches it after skipping an
// element it could not read ("x@@y \"z, c@[](\" <a@b>"). Such a comment runs to the end of its
// field anyway, so closing it there changes nothing a reader sees.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::gmimeguard {

// The part of a field value GMime reads: a NUL byte ends it, whatever follows.
std::string_view readableValue(std::string_view value);

// How many ")" the address field value needs at its end before GMime may read it: the depth
// left open by the earliest comment after a "]" that never closes, read as GMime reads
// comments; 0 for a value whose comments after a "]" all close.
std::size_t missingCommentEnds(std::string_view value);

// What must follow the field value before GMime may read it: the ")" it needs, after a blank
// when the value ends in an escaping "\"; empty for a value GMime may read as it is.
std::string closingOf(std::string_view value);

// The field value as GMime may read it (up to a NUL byte, closed).
std::string closedAddressValue(std::string_view value);

// The raw message with every address field (From, Sender, Reply-To, To, Cc, Bcc) that needs it
// closed, wherever a header block may start; nothing when the message may be read as it is.
std::optional<std::string> closedAddressFields(std::string_view raw);

}  // namespace velmora::gmimeguard
