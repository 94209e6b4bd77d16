// Tool arguments from an agent, as both sides read them: the `--mcp` server's schema check and
// normal form for every tool, the engine's strict write decoder, and the locator's address check;
// the same bytes as a socket table of the listener-owner check.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/stdio/listener_owner.hpp"
#include "mcp/stdio/locator_file.hpp"
#include "mcp/stdio/tool_table.hpp"
#include "writes/write_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)velmora::agent::loopbackBridgeURL(text);
  for (bool v6 : {false, true}) (void)velmora::agent::listenersOwnedBy(velmora::agent::listeningSockets(text, v6), "127.0.0.1", 8080, 0);
  auto value = nlohmann::json::parse(text, nullptr, false);
  for (const auto& tool : velmora::agent::toolTable()) {
    if (tool.write) (void)velmora::decodeMCPWrite(tool.name, text);
    if (value.is_discarded()) continue;
    std::string problem;
    if (velmora::agent::argumentsFit(value, tool.members, problem)) {
      auto normal = velmora::agent::normalForm(value, tool.members);
      std::string problemAgain;
      // The normal form of fitting arguments fits as well.
      if (!velmora::agent::argumentsFit(normal, tool.members, problemAgain)) __builtin_trap();
    }
  }
  return 0;
}
