#include "webview/quit_guard.hpp"

namespace velmora::desktop {

QuitGuard::~QuitGuard() {
  if (timer_) g_source_remove(timer_);
}

void QuitGuard::listening(bool on) {
  listeners_ += on ? 1 : -1;
  if (listeners_ < 0) listeners_ = 0;
}

void QuitGuard::pageReplaced() {
  listeners_ = 0;
  if (waiting_) finish(true);
}

void QuitGuard::request(bool thenQuit, std::function<void()> done) {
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
  ask_();
}

void QuitGuard::ready() {
  if (waiting_) finish(true);
}

void QuitGuard::held() {
  if (waiting_) wait(kQuitHeldWaitMs);
}

void QuitGuard::cancelled() {
  if (!waiting_) return;
  finish(false);
  if (stay_) stay_();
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
  if (quit && quitAfter_) quit_();
}

}  // namespace velmora::desktop
