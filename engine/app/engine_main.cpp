#include "app/engine_main.hpp"

#include <string>
#include <vector>

#include "app/engine_mode.hpp"
#include "app/protocol_mode.hpp"

namespace velmora {

int engineMain(int argc, char** argv) {
  // "--mcp" must be the very first argument; anything else is the normal engine, arguments ignored.
  if (argc >= 2 && std::string(argv[1]) == "--mcp") runProtocolMode(std::vector<std::string>(argv + 2, argv + argc));
  runEngineMode();
}

}  // namespace velmora
