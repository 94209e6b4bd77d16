#pragma once
// Background tasks of the sync engine. Nothing waits for a task while the engine runs; the
// group only makes sure that, when its owner goes away (tests, shutdown), every task has been
// asked to stop and has ended before the owner's memory is released.
#include <cstddef>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmora {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Asks every task to stop and waits for all of them.
  ~TaskGroup();

  // Runs `body` on a new thread. `stop` is requested when the group ends; the body may also
  // watch stop tokens of its own.
  void spawn(std::function<void(std::stop_token)> body);

  // Tasks started and not yet finished.
  std::size_t active() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins the threads of finished tasks so that a long-lived group does not collect them.
  void reapFinished();

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace velmora
