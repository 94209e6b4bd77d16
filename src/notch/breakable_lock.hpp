#pragma once
// A state behind a lock that stays unusable once a holder failed while holding it: whatever the
// failed holder left half-written is never read again.
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::desktop::notch {

template <class T>
class BreakableLock {
 public:
  explicit BreakableLock(T initial = {}) : state_(std::move(initial)) {}

  // Runs `f` with the state under the lock and answers its result; absent when the lock is
  // broken, or when `f` failed (which breaks it).
  template <class F>
  auto with(F&& f) -> std::optional<std::invoke_result_t<F, T&>> {
    std::lock_guard hold(mutex_);
    if (broken_) return std::nullopt;
    try {
      return f(state_);
    } catch (...) {
      broken_ = true;
      return std::nullopt;
    }
  }

  bool broken() {
    std::lock_guard hold(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T state_;
};

}  // namespace velmora::desktop::notch
