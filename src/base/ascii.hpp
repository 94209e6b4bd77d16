#pragma once
// ASCII-only case folding for the parts of addresses and markup that are case-insensitive by
// definition (schemes, hosts, tag and attribute names); never locale-dependent.
#include <string>
#include <string_view>

namespace velmora::desktop {

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmora::desktop
