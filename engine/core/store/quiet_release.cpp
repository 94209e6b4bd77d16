/*
 * Runs the release callback on a worker thread after a burst of notes has ended. Callers and
 * worker share `due_` and `last_` under `mu_`.
 */
#include "core/store/quiet_release.hpp"

namespace velmora {

QuietRelease::QuietRelease(std::function<void()> release, std::chrono::milliseconds quiet)
    : release_(std::move(release)), quiet_(quiet), thread_([this](std::stop_token stop) { run(stop); }) {}

QuietRelease::~QuietRelease() {
  thread_.request_stop();
  thread_.join();
}

void QuietRelease::note() {
  {
    std::lock_guard lock(mu_);
    due_ = true;
    last_ = std::chrono::steady_clock::now();
  }
  wake_.notify_one();
}

void QuietRelease::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [&] { return due_; })) return;
    // A note that comes while waiting moves the deadline on; the release runs once, after the last.
    for (auto deadline = last_ + quiet_; std::chrono::steady_clock::now() < deadline; deadline = last_ + quiet_) {
      // The predicate is never true, so a new note cannot end this wait early; the loop then
      // checks the newer `last_`.
      wake_.wait_until(lock, stop, deadline, [] { return false; });
      if (stop.stop_requested()) return;
    }
    // Cleared before unlocking, so a note made during the release asks for another one.
    due_ = false;
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace velmora
