#pragma once

namespace velmora {

// The engine proper: data directory, database key, store, services, the loopback HTTP interface
// and the handshake line. Ends the process: status 0 once the server was closed (end of standard
// input), status 1 with one line on standard error on any failure.
[[noreturn]] void runEngineMode();

}  // namespace velmora
