#pragma once
// The one line the engine writes on standard output: {"port":N,"token":"..."} and a newline.
// The desktop program reads it to learn where and how to reach the engine.
#include <string>
#include <string_view>

namespace velmora {

// Compact JSON, port first; "<", ">" and "&" in the token are written as \u003c, \u003e, \u0026.
std::string handshakeLine(int port, std::string_view token);

// Writes the line and flushes it at once; a write error is ignored (nobody may be reading).
void writeHandshake(int port, std::string_view token);

}  // namespace velmora
