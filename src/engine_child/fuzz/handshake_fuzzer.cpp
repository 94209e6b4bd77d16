// The engine's output lines as the desktop program reads them: the handshake parser and the
// standard-error relay take any bytes without crashing, and an accepted handshake is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine_child/engine_child.hpp"
#include "engine_child/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto handshake = velmora::desktop::parseHandshake(line)) {
    auto info = velmora::desktop::engineInfoFor(*handshake);
    if (info.url.rfind("http://127.0.0.1:", 0) != 0) std::abort();
  }
  auto relayed = velmora::desktop::relayedStderrLine(line);
  if (relayed.rfind("[engine] ", 0) != 0) std::abort();
  return 0;
}
