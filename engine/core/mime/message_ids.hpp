#pragma once
// Message identifiers ("<left@right>") read strictly: the identifiers become keys of the
// store, so a header that is not a clean list of them gives none rather than a guess.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The identifiers of a Message-ID, References or In-Reply-To value, without angle
// brackets, in order. Comments and folding white space between them are allowed; anything
// else makes the whole value unparsable (nothing). An empty value gives an empty list.
std::optional<std::vector<std::string>> parseMessageIdList(std::string_view value);

}  // namespace velmora
