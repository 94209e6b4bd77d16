#include "webview/quit_guard.hpp"

namespace velmora::desktop {

QuitGuard::~QuitGuard() {
  if (timer_) g_source_remove(timer_);
  if (retry_) g_source_remove(retry_);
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
  // The second Ctrl+C is the terminal's "quit and discard it"; the page drops the message
  // before it is asked to quit, so it has nothing left to keep.
  if (asker == QuitAsker::Interrupt && hooks_.now() < discardUntil_) {
    discardUntil_ = {};
    hooks_.tell(kDiscardingText);
    hooks_.discard();
  }
  ask(asker, true, {});
}

void QuitGuard::ask(QuitAsker asker, bool thenQuit, std::function<void()> done) {
  if (retry_) g_source_remove(retry_);
  retry_ = 0;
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
  hooks_.ask();
}

void QuitGuard::ready() {
  if (waiting_) finish(true);
}

void QuitGuard::held() {
  if (waiting_) wait(kQuitHeldWaitMs);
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
    retry_ = g_timeout_add(
        hooks_.saveRetryMs,
        +[](gpointer self) -> gboolean {
          auto* guard = static_cast<QuitGuard*>(self);
          guard->retry_ = 0;
          guard->ask(QuitAsker::HangUp, true, {});
          return G_SOURCE_REMOVE;
        },
        this);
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

void QuitGuard::wait(unsigned ms) {
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add(
      ms,
      +[](gpointer self) -> gboolean {
        auto* guard = static_cast<QuitGuard*>(self);
        guard->timer_ = 0;
        guard->finish(true);
        return G_SOURCE_REMOVE;
      },
      this);
}

void QuitGuard::finish(bool quit) {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  waiting_ = false;
  if (auto done = std::move(done_)) done();
  done_ = nullptr;
  if (quit && quitAfter_) hooks_.quit();
}

}  // namespace velmora::desktop
