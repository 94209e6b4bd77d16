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
  if (waiting_) finish();
}

void QuitGuard::request(bool thenQuit, std::function<void()> done) {
  if (waiting_) {
    quitAfter_ = quitAfter_ || thenQuit;
    if (done) done_ = std::move(done);
    return;
  }
  quitAfter_ = thenQuit;
  done_ = std::move(done);
  if (listeners_ == 0) return finish();
  waiting_ = true;
  timer_ = g_timeout_add(
      kQuitWaitMs,
      +[](gpointer self) -> gboolean {
        auto* guard = static_cast<QuitGuard*>(self);
        guard->timer_ = 0;
        guard->finish();
        return G_SOURCE_REMOVE;
      },
      this);
  ask_();
}

void QuitGuard::ready() {
  if (waiting_) finish();
}

void QuitGuard::finish() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  waiting_ = false;
  if (auto done = std::move(done_)) done();
  done_ = nullptr;
  if (quitAfter_) quit_();
}

}  // namespace velmora::desktop
