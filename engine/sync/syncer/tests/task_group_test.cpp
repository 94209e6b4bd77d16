/*
 * Checks that ending a group stops and joins its tasks, and that finished ones leave the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/syncer/task_group.hpp"

using velmora::TaskGroup;

TEST(TaskGroup, EndingTheGroupStopsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i)
      group.spawn([&ended](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::yield();
        ++ended;
      });
    // Exact without a race: no body can end before the closing brace requests stop.
    EXPECT_EQ(group.active(), 4u);
  }
  EXPECT_EQ(ended, 4);
}

TEST(TaskGroup, FinishedTasksAreNotCountedAndAreReaped) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) group.spawn([&ran](std::stop_token) { ++ran; });
  while (group.active() != 0) std::this_thread::yield();
  // A flag is set only after its body returned, so zero active means 20 increments.
  EXPECT_EQ(ran, 20);
}
