#pragma once
// A signal queue with room for one signal: raising never blocks, and a signal that is already
// waiting absorbs any further ones.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmora {

class WakeSignal {
 public:
  // Never blocks.
  void raise();
  // Takes a waiting signal, if any, without waiting.
  bool take();
  enum class Outcome { woken, cancelled, elapsed };
  // Waits until a signal is taken, `stop` is requested or `within` has passed. A signal is
  // taken before cancellation is looked at only when both are already there.
  Outcome wait(std::stop_token stop, std::chrono::milliseconds within);
  Outcome wait(std::stop_token stop);
  // While attached, raising also requests stop on `cut`, so a wait on something else (a socket)
  // can be cut short by this signal. The signal itself stays raised until taken.
  void attach(std::stop_source* cut);
  void detach() { attach(nullptr); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
  std::stop_source* cut_ = nullptr;
};

}  // namespace velmora
