// The quit guard's answers to a page that could not save, by where the quit came from: the window
// shows itself, Ctrl+C tells the terminal and lets a second Ctrl+C within its time discard, and a
// hang-up tries again until the page saved. Run on the default main context, whose timers the
// guard uses; the retry comes after a few milliseconds here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "webview/quit_guard.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

struct Stand {
  std::vector<std::string> did;  // "ask", "quit", "stay", "discard", "waiting", "tell:LINE" in order
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  QuitGuard guard;

  Stand() : guard(hooks()) { guard.listening(true); }

  QuitGuardHooks hooks() {
    QuitGuardHooks h;
    h.ask = [this] { did.push_back("ask"); };
    h.quit = [this] { did.push_back("quit"); };
    h.stay = [this] { did.push_back("stay"); };
    h.discard = [this] { did.push_back("discard"); };
    h.tell = [this](std::string_view line) { did.push_back("tell:" + std::string(line)); };
    h.waitingToSave = [this] { did.push_back("waiting"); };
    h.now = [this] { return clock; };
    h.saveRetryMs = 5;
    return h;
  }

  // Runs the main context until `what` has been done `times` times in all.
  bool runUntil(const std::string& what, int times) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::count(did.begin(), did.end(), what) >= times) return true;
      g_main_context_iteration(nullptr, FALSE);
    }
    return false;
  }
};

const KeptRunning kKept{"Not saved. Keep writing, or quit and discard it.", "The server is away."};

TEST(QuitGuard, AQuitFromTheWindowThatCannotSaveShowsTheWindowAndTellsTheTerminalNothing) {
  Stand s;
  s.guard.request();
  s.guard.cancelled(kKept);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", "stay"}));
}

TEST(QuitGuard, CtrlCTellsTheTerminalWhyAndASecondOneWithinItsTimeDiscardsAndQuits) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  s.guard.cancelled(kKept);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", "tell:" + kKept.sentence, "tell:" + kKept.reason,
                                             std::string("tell:") + kSecondInterruptText, "stay"}));
  s.did.clear();
  s.clock += kDiscardWindow - 1s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{std::string("tell:") + kDiscardingText, "discard", "ask"}));
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
}

TEST(QuitGuard, ACtrlCAfterItsTimeAsksAgainInsteadOfDiscarding) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  s.guard.cancelled(kKept);
  s.did.clear();
  s.clock += kDiscardWindow;
  s.guard.fromTerminal(QuitAsker::Interrupt);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask"}));
}

TEST(QuitGuard, AfterAHangUpThePageIsAskedAgainUntilItSavedAndThenTheProgramQuits) {
  Stand s;
  s.guard.fromTerminal(QuitAsker::HangUp);
  s.guard.cancelled(kKept);
  EXPECT_EQ(s.did, (std::vector<std::string>{"ask", "waiting", std::string("tell:") + kKeptAfterHangUpText, "stay"}));
  ASSERT_TRUE(s.runUntil("ask", 2));
  // A quit from the window meanwhile is one nobody may answer either.
  s.guard.cancelled(kKept);
  s.guard.request();
  s.guard.cancelled(kKept);
  ASSERT_TRUE(s.runUntil("ask", 4));
  EXPECT_EQ(std::count(s.did.begin(), s.did.end(), "waiting"), 1);
  EXPECT_EQ(std::count(s.did.begin(), s.did.end(), "stay"), 1);
  EXPECT_EQ(std::count(s.did.begin(), s.did.end(), "quit"), 0);
  s.guard.ready();
  EXPECT_EQ(s.did.back(), "quit");
}

}  // namespace
}  // namespace velmora::desktop
