/*
 * Each task runs on its own jthread and shares a flag with the group, which the thread sets once
 * the body has returned. Counting and reaping read that flag under the mutex that guards the list.
 * Ended threads are joined at the next spawn or when the group is destroyed.
 */
#include "sync/syncer/task_group.hpp"

#include <atomic>

namespace velmora {

TaskGroup::~TaskGroup() {
  // Joined outside the lock, so a task that calls active() while winding down cannot deadlock with
  // the join.
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Every task is told before the first join, so they wind down side by side, not one after
  // another.
  for (auto& t : tasks) t.thread.request_stop();
  // jthread joins on destruction.
}

void TaskGroup::spawn(std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapFinished();
  tasks_.push_back(Task{std::jthread([body = std::move(body), finished](std::stop_token stop) {
                          body(stop);
                          finished->store(true);
                        }),
                        finished});
}

std::size_t TaskGroup::active() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.finished->load()) ++n;
  return n;
}

void TaskGroup::reapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();  // already past its body: returns at once
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmora
