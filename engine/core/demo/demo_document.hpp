#pragma once
#include <string_view>

namespace velmora {

// The demo mailbox loaded into an empty store in demo mode: two accounts, their
// folders and a handful of conversations. Everyone and everything in it is invented.
std::string_view demoDocument();

}  // namespace velmora
