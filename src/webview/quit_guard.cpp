#include "webview/quit_guard.hpp"

namespace velmora::desktop {

namespace {

unsigned mainLoopTimer(unsigned ms, std::function<void()> fire) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      +[](gpointer f) -> gboolean {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fire)), +[](gpointer f) { delete static_cast<std::function<void()>*>(f); });
}

}  // namespace

QuitGuard::QuitGuard(QuitGuardHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.startTimer || !hooks_.stopTimer) {
    hooks_.startTimer = mainLoopTimer;
    hooks_.stopTimer = [](unsigned id) { g_source_remove(id); };
  }
}

QuitGuard::~QuitGuard() {
  stop(timer_);
  stop(retry_);
}

void QuitGuard::stop(unsigned& timer) {
  if (timer) hooks_.stopTimer(timer);
  timer = 0;
}

void QuitGuard::listening(bool on) {
  listeners_ += on ? 1 : -1;
  if (listeners_ < 0) listeners_ = 0;
}

void QuitGuard::pageReplaced() {
  listeners_ = 0;
  if (waiting_) finish(true);
}

void QuitGuard::request(bool thenQuit, std::function<void()> done) { ask(QuitAsker::Window, thenQuit, std::move(done)); }

void QuitGuard::fromTerminal(QuitAsker asker) {
  if (asker == QuitAsker::HangUp) hungUp_ = true;
  // The second Ctrl+C is the terminal's "quit and discard it": after the sentence that told of
  // it, or while the save the first one waits for is still under way. The page drops the message
  // before it is asked to quit, so it has nothing left to keep.
  bool second = asker == QuitAsker::Interrupt &&
                (hooks_.now() < discardUntil_ || (waiting_ && savingMessage_ && asker_ == QuitAsker::Interrupt));
  if (second) {
    discardUntil_ = {};
    hooks_.tell(kDiscardingText);
    hooks_.discard();
    if (waiting_) {
      // The save under way no longer matters: the page is asked again, and answers once it dropped the message.
      savingMessage_ = false;
      quitAfter_ = true;
      wait(kQuitWaitMs);
      hooks_.ask(false);
      return;
    }
  }
  ask(asker, true, {});
  if (asker == QuitAsker::Interrupt && savingMessage_) tellSaving();
}

void QuitGuard::ask(QuitAsker asker, bool thenQuit, std::function<void()> done) {
  stop(retry_);
  asker_ = asker;
  if (waiting_) {
    quitAfter_ = quitAfter_ || thenQuit;
    if (done) done_ = std::move(done);
    return;
  }
  quitAfter_ = thenQuit;
  done_ = std::move(done);
  if (listeners_ == 0) return finish(true);
  waiting_ = true;
  wait(kQuitWaitMs);
  hooks_.ask(asker == QuitAsker::HangUp);
}

void QuitGuard::ready() {
  if (waiting_) finish(true);
}

void QuitGuard::held(bool message) {
  if (!waiting_) return;
  wait(kQuitHeldWaitMs);
  if (!message) return;
  savingMessage_ = true;
  if (asker_ == QuitAsker::Interrupt) tellSaving();
}

void QuitGuard::tellSaving() {
  if (toldSaving_) return;
  toldSaving_ = true;
  hooks_.tell(kSavingText);
}

void QuitGuard::cancelled(const KeptRunning& kept) {
  if (!waiting_) return;
  finish(false);
  if (hungUp_) {
    // Nobody is at the terminal and maybe nobody at the window: keep trying to save, and quit once saved.
    bool first = !toldWaiting_;
    toldWaiting_ = true;
    if (first) {
      hooks_.waitingToSave();
      // Read in a log, if the terminal's output went to one.
      hooks_.tell(kKeptAfterHangUpText);
      hooks_.stay();
    }
    retry_ = hooks_.startTimer(kSaveRetryMs, [this] {
      retry_ = 0;
      ask(QuitAsker::HangUp, true, {});
    });
    return;
  }
  if (asker_ == QuitAsker::Interrupt) {
    if (!kept.sentence.empty()) hooks_.tell(kept.sentence);
    if (!kept.reason.empty()) hooks_.tell(kept.reason);
    hooks_.tell(kSecondInterruptText);
    discardUntil_ = hooks_.now() + kDiscardWindow;
  }
  hooks_.stay();
}

void QuitGuard::withdrawn() {
  // The program now stays as any window whose terminal went away: it quits when that person quits.
  hungUp_ = false;
  stop(retry_);
  if (waiting_ && asker_ == QuitAsker::HangUp) {
    quitAfter_ = false;
    finish(false);
  }
}

void QuitGuard::wait(unsigned ms) {
  stop(timer_);
  timer_ = hooks_.startTimer(ms, [this] {
    timer_ = 0;
    finish(true);
  });
}

void QuitGuard::finish(bool quit) {
  stop(timer_);
  waiting_ = false;
  savingMessage_ = false;
  toldSaving_ = false;
  if (auto done = std::move(done_)) done();
  done_ = nullptr;
  if (quit && quitAfter_) hooks_.quit();
}

}  // namespace velmora::desktop
