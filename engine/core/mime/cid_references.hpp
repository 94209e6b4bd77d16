#pragma once
// Which Content-IDs an HTML body refers to as "cid:" links.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// For each id, whether the HTML contains "cid:" followed by it. One pass over the HTML for
// all ids together, so many inline parts and a large body do not multiply.
std::vector<bool> referencedCids(std::string_view html, const std::vector<std::string>& cids);

}  // namespace velmora
