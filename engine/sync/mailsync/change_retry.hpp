#pragma once
// When queued changes the server refused are sent again. A refusal that passes (a busy server, a
// locked folder) should not leave the change waiting for news that a quiet account never gets,
// and one that lasts must reach its last try while the user still remembers the change: the
// session ends its wait for mail when the retry is due, soon after the refusal and later each
// time the push is refused again.
#include <algorithm>
#include <chrono>
#include <optional>

#include "sync/mailsync/server_judgement.hpp"

namespace velmora::mailsync {

class ChangeRetry {
 public:
  using Time = JudgementClock::time_point;

  ChangeRetry() = default;
  // The first retry comes `firstWait` after a refusal; each push refused again waits twice as
  // long, up to `longestWait`.
  ChangeRetry(std::chrono::milliseconds firstWait, std::chrono::milliseconds longestWait)
      : firstWait_(firstWait), longestWait_(longestWait), next_(firstWait) {}

  // A push ended at `now`; `refused` tells whether it left changes queued that the server refused.
  // A push without refusals starts the doubling over.
  void afterPush(bool refused, Time now) {
    if (!refused) {
      due_.reset();
      next_ = firstWait_;
      return;
    }
    due_ = now + next_;
    next_ = std::min(next_ * 2, longestWait_);
  }

  // When the refused changes are to be sent again, if any wait.
  std::optional<Time> due() const { return due_; }

 private:
  std::chrono::milliseconds firstWait_{1000};
  std::chrono::milliseconds longestWait_{300000};
  std::chrono::milliseconds next_{1000};
  std::optional<Time> due_;
};

}  // namespace velmora::mailsync
