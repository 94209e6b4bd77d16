#pragma once
// Input kept away from a GMime path that loses memory: an address whose domain literal is
// followed by a comment that never closes ("c@[](") leaks on every parse, in a header of the
// message itself or of a message inside it. Such a comment runs to the end of its field anyway,
// so closing it there changes nothing a reader sees.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::gmimeguard {

// How many ")" the address field value needs at its end before GMime may read it: the depth of
// the comment left open after a domain literal, else 0.
std::size_t missingCommentEnds(std::string_view value);

// The field value as GMime may read it.
std::string closedAddressValue(std::string_view value);

// The raw message with every address field (From, Sender, Reply-To, To, Cc, Bcc) that needs it
// closed, wherever a header block may start; nothing when the message may be read as it is.
std::optional<std::string> closedAddressFields(std::string_view raw);

}  // namespace velmora::gmimeguard
