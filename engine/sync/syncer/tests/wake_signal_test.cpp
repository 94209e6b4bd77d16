/*
 * Checks that raises merge into one signal and that a wait ends by signal, timeout or
 * cancellation.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sync/syncer/wake_signal.hpp"

using velmora::WakeSignal;
using namespace std::chrono_literals;

TEST(WakeSignal, ManyRaisesLeaveOneSignal) {
  WakeSignal w;
  for (int i = 0; i < 10; ++i) w.raise();
  EXPECT_TRUE(w.take());
  EXPECT_FALSE(w.take());
}

TEST(WakeSignal, WaitTakesAWaitingSignalOrSeesCancellationOrElapses) {
  WakeSignal w;
  std::stop_source stop;
  w.raise();
  // Even a 0ms wait gets a signal that is already there. Taking it clears it, so the next wait
  // runs out.
  EXPECT_EQ(w.wait(stop.get_token(), 0ms), WakeSignal::Outcome::woken);
  EXPECT_EQ(w.wait(stop.get_token(), 1ms), WakeSignal::Outcome::elapsed);
  stop.request_stop();
  EXPECT_EQ(w.wait(stop.get_token()), WakeSignal::Outcome::cancelled);
}

TEST(WakeSignal, ARaiseFromAnotherThreadEndsAWait) {
  WakeSignal w;
  std::stop_source stop;
  // Both orders pass: a raise that comes before the wait stays pending until the wait takes it.
  std::jthread raiser([&w] { w.raise(); });
  EXPECT_EQ(w.wait(stop.get_token()), WakeSignal::Outcome::woken);
}

TEST(WakeSignal, CancellationFromAnotherThreadEndsAWait) {
  WakeSignal w;
  std::stop_source stop;
  std::jthread canceller([&stop] { stop.request_stop(); });
  EXPECT_EQ(w.wait(stop.get_token()), WakeSignal::Outcome::cancelled);
}
