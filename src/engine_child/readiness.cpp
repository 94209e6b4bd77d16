/*
 * Lets threads wait for the engine's address: publish and close change the state under one mutex
 * and wake all waiters, and await looks for a value first, then for closure.
 */
#include "engine_child/readiness.hpp"

namespace velmora::desktop {

void Readiness::publish(EngineInfo info) {
  {
    std::lock_guard lock(mu_);
    value_ = std::move(info);
  }
  changed_.notify_all();
}

void Readiness::noteExitReason(std::string reason) {
  std::lock_guard lock(mu_);
  // Wakes nobody, since waiters read the reason only after close; it must be set before that.
  exitReason_ = std::move(reason);
}

void Readiness::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<EngineInfo> Readiness::current() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool Readiness::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Outcome<EngineInfo> Readiness::await(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  for (;;) {
    // A value published just before the cell closed is still answered.
    if (value_) return *value_;
    if (closed_) return refuse(exitReason_.empty() ? kEngineExitedText : exitReason_);
    // If a value or closure arrived right at the deadline, the loop runs again and answers with
    // it.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !value_ && !closed_)
      return refuse(kEngineTimeoutText);
  }
}

}  // namespace velmora::desktop
