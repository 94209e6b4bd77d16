#pragma once
#include <functional>

namespace velmora {

// True when standard input is a named pipe (the desktop program's way of starting the engine).
bool stdinIsPipe();

// Reads and discards standard input on a background thread; at its end (or a read error) calls
// `onEnd` once. The desktop program never writes to the pipe: its end means the program is gone.
void watchStdin(std::function<void()> onEnd);

}  // namespace velmora
