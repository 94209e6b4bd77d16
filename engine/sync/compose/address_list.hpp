#pragma once
// A strict reader of RFC 5322 address lists as people type them into To and Cc. It accepts
// mailboxes ("Name <local@domain>" or a bare "local@domain") and groups, with quoted strings,
// comments and encoded words in display names, and refuses everything else: bare words, a
// missing domain, empty list elements, unbalanced quotes or brackets. Display names may hold
// UTF-8; the addresses themselves must be ASCII, because they travel in SMTP commands.
#include <optional>
#include <string_view>
#include <vector>

#include "core/mime/address_attachment_records.hpp"

namespace velmora::compose {

// The addresses of a whole list in order (group members in place of their group); nothing
// when the text is not an address list. A group with no members contributes nothing.
std::optional<std::vector<Address>> parseAddressList(std::string_view text);

// One mailbox and nothing else around it but white space and comments.
std::optional<Address> parseMailbox(std::string_view text);

}  // namespace velmora::compose
