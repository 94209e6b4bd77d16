#pragma once
// Giving memory back once the mail window has gone quiet. A list or search of a large mailbox
// fills the connections' page caches, and the allocator keeps what the answer freed: both make
// the next list fast while the user scrolls and searches, and only hold memory once they stop.
// `note()` is called after each such read; `release` runs on this object's own thread once no
// note has come for `quiet`.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

class QuietRelease {
 public:
  QuietRelease(std::function<void()> release, std::chrono::milliseconds quiet);
  ~QuietRelease();  // stops the thread; a release that is due is not run
  QuietRelease(const QuietRelease&) = delete;
  QuietRelease& operator=(const QuietRelease&) = delete;

  void note();

 private:
  void run(std::stop_token stop);

  std::function<void()> release_;
  std::chrono::milliseconds quiet_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool due_ = false;
  std::chrono::steady_clock::time_point last_;
  std::jthread thread_;  // last: started once the members it reads exist
};

}  // namespace velmora
