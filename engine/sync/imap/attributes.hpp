#pragma once
// Mailbox attributes of a LIST answer ("\Noselect", "\Sent" …). Like every atom of the protocol
// they are names without case: one server sends "\Noselect", another "\NoSelect".
#include <string_view>

#include "sync/imap/response.hpp"

namespace velmora::imap {

// Whether two attribute names are the same, ignoring ASCII case.
bool sameAttribute(std::string_view a, std::string_view b);

// Whether the listed folder carries `name`, in any case.
bool hasAttribute(const ListData& folder, std::string_view name);

}  // namespace velmora::imap
