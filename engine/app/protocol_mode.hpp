#pragma once
#include <string>
#include <vector>

namespace velmora {

// `velmora-engine --mcp [-data-dir path]`: serves the Model Context Protocol on standard input and
// output for an AI agent. `args` are the arguments after "--mcp". Never returns.
[[noreturn]] void runProtocolMode(const std::vector<std::string>& args);

}  // namespace velmora
