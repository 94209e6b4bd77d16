#pragma once
// The script injected into our own pages (top frame, asset origin only). It gives them
// window.__VELMORA__ = { invoke, listen, emit } over the view's script-message channel; every
// message carries a per-view secret, so a frame that did not get this script cannot call in.
#include <string>

namespace velmora::desktop {

// The name of the script-message handler the pages post to.
inline constexpr const char* kBridgeHandlerName = "velmora";

std::string bridgeScript(const std::string& secret);

// The global function through which the shell delivers events to a page.
std::string deliverFunctionName(const std::string& secret);

}  // namespace velmora::desktop
