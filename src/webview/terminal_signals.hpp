#pragma once
// A terminal sends Ctrl+C (SIGINT) and its hang-up (SIGHUP) to its whole foreground process group:
// this program and the web processes the toolkit starts for its pages. Those would end at once and
// take the open page, and what it has not saved, with them. So the two signals are held blocked in
// the threads this program starts, and the web processes inherit the block from them; only this
// program takes the signals, to quit in order.
#include <functional>

namespace velmora::desktop {

// Call before this program starts a thread: the threads and children started afterwards inherit
// the block (a library may have started threads of its own before, which keep their own mask).
void holdTerminalSignals();
// Calls `onSignal` with the signal's number on a thread of its own for each SIGINT or SIGHUP the
// program takes. A thread that left them unblocked takes them through a handler that passes them
// on to that thread, so each one arrives by this one way.
void onTerminalSignal(std::function<void(int)> onSignal);

}  // namespace velmora::desktop
