// The quit guard's answers to a page that could not save, by where the quit came from: the window
// shows itself, Ctrl+C tells the terminal (at once when the page starts saving) and lets a second
// Ctrl+C discard, and a hang-up tries again quietly until the page saved or someone at the window
// chose to keep writing. The guard's clock and timers are the test's: time passes only when a test
// moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "webview/quit_guard.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Stand {
  // "ask", "ask quietly", "quit", "stay", "discard", "waiting", "tell:LINE" in order
  std::vector<std::string> did;
  Clock::time_point clock{std::chrono::hours(1)};
  struct Timer {
    Clock::time_point due;
    std::function<void()> fire;
  };
  std::map<unsigned, Timer> timers;
  unsigned lastTimer = 0;
  QuitGuard guard;

  Stand() : guard(hooks()) { guard.listening(true); }

  QuitGuardHooks hooks() {
    QuitGuardHooks h;
    h.ask = [this](bool quietly) { did.push_back(quietly ? "ask quietly" : "ask"); };
    h.quit = [this] { did.push_back("quit"); };
    h.stay = [this] { did.push_back("stay"); };
    h.discard = [this] { did.push_back("discard"); };
    h.tell = [this](std::string_view line) { did.push_back("tell:" + std::string(line)); };
    h.waitingToSave = [this] { did.push_back("waiting"); };
    h.now = [this] { return clock; };
    h.startTimer = [this](unsigned ms, std::function<void()> fire) {
      timers[++lastTimer] = {clock + std::chrono::milliseconds(ms), std::move(fire)};
      return lastTimer;
    };
    h.stopTimer = [this](unsigned id) { timers.erase(id); };
    return h;
  }

  // Moves the clock on by `d`, firing the timers that come due on the way, in their order.
  void pass(Clock::duration d) {
    auto until = clock + d;
    for (;;) {
      auto next = std::min_element(timers.begin(), timers.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (next == timers.end() || next->second.due > until) break;
      clock = next->second.due;
      auto fire = std::move(next->second.fire);
      timers.erase(next);
      fire();
    }
    clock = until;
  }

  long count(const std::string& what) const { return std::count(did.begin(), did.end(), what); }
};

const KeptRunning kKept{"Not saved. Keep writing, or quit and discard it.", "The server is away."};
const std::string kTellSaving = std::string("tell:") + kSavingText;

TEST(QuitGuard, AQuitFromTheWindowThatCannotSaveShowsTheWindowAndTellsTheTerminalNothing) {
  Stand s;
  s.guard.request();
  s.guard.held(true);
  s.guard.cancelled(kKept);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", "stay"}));
}

TEST(QuitGuard, CtrlCTellsTheTerminalWhyAndASecondOneWithinTenSecondsDiscardsAndQuits) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  s.guard.cancelled(kKept);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", "tell:" + kKept.sentence, "tell:" + kKept.reason,
                                             std::string("tell:") + kSecondInterruptText, "stay"}));
  s.did.clear();
  s.pass(9999ms);
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{std::string("tell:") + kDiscardingText, "discard", "ask"}));
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
}

TEST(QuitGuard, ACtrlCTenSecondsAfterTheSentenceAsksAgainInsteadOfDiscarding) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  s.guard.cancelled(kKept);
  s.did.clear();
  s.pass(10s);
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask"}));
}

TEST(QuitGuard, CtrlCSaysAtOnceThatTheMessageIsBeingSavedAndASecondOneWhileThatWaitsDiscardsAndQuits) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  s.guard.held(true);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", kTellSaving}));
  // The save hangs; the press a while later is the second one, however long the save has waited.
  s.pass(30s);
  s.did.clear();
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{std::string("tell:") + kDiscardingText, "discard", "ask"}));
  // The page answers the new ask once it dropped the message; the old save's answer is not awaited.
  s.guard.held(false);
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
  EXPECT_EQ(s.count("quit"), 1);
}

TEST(QuitGuard, CtrlCDuringASaveOfTheWindowsQuitSaysSoAndItsSecondPressDiscards) {
  Stand s;
  s.guard.request();
  s.guard.held(true);
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", kTellSaving}));
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.count("discard"), 1);
}

TEST(QuitGuard, WhatThePageHoldsForOtherThanTheMessageIsNeitherToldNorDiscardedByASecondCtrlC) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  s.guard.held(false);
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask"}));
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
}

TEST(QuitGuard, AfterAHangUpThePageIsAskedQuietlyEveryFiveSecondsUntilItSavedAndThenTheProgramQuits) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::HangUp);
  s.guard.cancelled(kKept);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask quietly", "waiting", std::string("tell:") + kKeptAfterHangUpText, "stay"}));
  s.pass(4999ms);
  EXPECT_EQ(s.count("ask quietly"), 1);
  s.pass(1ms);
  EXPECT_EQ(s.count("ask quietly"), 2);
  // A quit from the window meanwhile is one nobody may answer either.
  s.guard.cancelled(kKept);
  s.guard.request();
  s.guard.cancelled(kKept);
  s.pass(5s);
  EXPECT_EQ(s.count("ask quietly"), 3);
  EXPECT_EQ(s.count("waiting"), 1);
  EXPECT_EQ(s.count("stay"), 1);
  EXPECT_EQ(s.count("quit"), 0);
  // The server is back: the next try saves, and the program quits.
  s.guard.held(true);
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
  EXPECT_EQ(std::count_if(s.did.begin(), s.did.end(), [](const std::string& d) { return d.starts_with("tell:Saving"); }), 0);
}

TEST(QuitGuard, ANewQuitStopsTheRetryTimerOfTheOneBefore) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::HangUp);
  s.guard.cancelled(kKept);
  s.pass(1s);
  s.guard.request();
  s.guard.cancelled(kKept);
  s.did.clear();
  // Only the retry of the newest quit remains, 5 s after it.
  s.pass(4999ms);
  EXPECT_EQ(s.did, std::vector<std::string>{});
  s.pass(1ms);
  EXPECT_EQ(s.did, std::vector<std::string>{"ask quietly"});
}

TEST(QuitGuard, OnceSomeoneAtTheWindowKeepsWritingAfterAHangUpTheProgramQuitsOnlyWhenThatPersonQuits) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::HangUp);
  s.guard.cancelled(kKept);
  s.pass(5s);
  // The choice comes while a try is under way; that try's save ending well does not quit.
  s.guard.held(true);
  s.guard.withdrawn();
  s.guard.ready();
  s.pass(10min);
  EXPECT_EQ(s.count("ask quietly"), 2);
  EXPECT_EQ(s.count("quit"), 0);
  // That person's own quit that cannot save shows the window and waits for them, as any window's does.
  s.did.clear();
  s.guard.request();
  s.guard.cancelled(kKept);
  s.pass(10min);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", "stay"}));
  s.guard.request();
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
}

TEST(QuitGuard, KeepingOnWritingBetweenTwoTriesStopsTheNextOne) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::HangUp);
  s.guard.cancelled(kKept);
  s.pass(2s);
  s.guard.withdrawn();
  s.pass(10min);
  EXPECT_EQ(s.count("ask quietly"), 1);
  EXPECT_EQ(s.count("quit"), 0);
}

}  // namespace
}  // namespace velmora::desktop
