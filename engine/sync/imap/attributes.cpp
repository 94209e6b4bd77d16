/*
 * Compares LIST attribute names without regard to case; hasAttribute runs sameAttribute over the
 * folder's list, so a folder without attributes gives false.
 */
#include "sync/imap/attributes.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::imap {

bool sameAttribute(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool hasAttribute(const ListData& folder, std::string_view name) {
  return std::ranges::any_of(folder.attributes, [&](const std::string& a) { return sameAttribute(a, name); });
}

}  // namespace velmora::imap
