/*
 * One flag under a mutex is the whole queue: raising sets it and wakes the waiters, taking it or a
 * successful wait clears it. An attached stop source is triggered by the same raise.
 */
#include "sync/syncer/wake_signal.hpp"

#include <utility>

namespace velmora {

void WakeSignal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
    if (cut_) cut_->request_stop();
  }
  cv_.notify_all();
}

void WakeSignal::attach(std::stop_source* cut) {
  std::lock_guard lock(mu_);
  // Not owned: detach before the source is destroyed, or a later raise would use a dead object.
  cut_ = cut;
  // Catches a signal raised before attaching.
  if (cut_ && raised_) cut_->request_stop();
}

bool WakeSignal::take() {
  std::lock_guard lock(mu_);
  return std::exchange(raised_, false);
}

WakeSignal::Outcome WakeSignal::wait(std::stop_token stop, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  bool raised = cv_.wait_for(lock, stop, within, [this] { return raised_; });
  if (raised) {
    raised_ = false;
    return Outcome::woken;
  }
  return stop.stop_requested() ? Outcome::cancelled : Outcome::elapsed;
}

WakeSignal::Outcome WakeSignal::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  bool raised = cv_.wait(lock, stop, [this] { return raised_; });
  if (raised) {
    raised_ = false;
    return Outcome::woken;
  }
  return Outcome::cancelled;
}

}  // namespace velmora
