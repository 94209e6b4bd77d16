/*
 * Serves MCP over standard input and output until that ends, then exits the process.
 */
#include "app/protocol_mode.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/flag_set.hpp"
#include "app/services.hpp"
#include "core/base/log.hpp"
#include "core/directories/data_dir.hpp"

namespace velmora {

void runProtocolMode(const std::vector<std::string>& args) {
  FlagSet flags("velmora-engine --mcp");
  // Points into flags, so after parse it shows the given path or else the default.
  const std::string* dataDir = flags.stringFlag("data-dir", defaultDataDir(), "Velmora private data directory");
  if (auto parsed = flags.parse(args); !parsed) fatal(parsed.error().text());
  if (auto served = runMCPStdio(*dataDir); !served) fatal(served.error().text());
  // _Exit flushes no stdio buffers.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace velmora
