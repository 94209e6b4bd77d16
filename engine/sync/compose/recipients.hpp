#pragma once
// The To and Cc fields as typed, turned into addresses or into a sentence that names what to fix.
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/mime/address_attachment_records.hpp"

namespace velmora::compose {

// A blank field gives no addresses. A field that is not an address list names its first
// piece (split at commas) that does not parse on its own, "Check the address “...”.", or,
// when every piece parses alone, the whole field, "Check the addresses “...”.".
Result<std::vector<Address>> recipients(std::string_view field);

}  // namespace velmora::compose
