#pragma once
// Quitting without losing what the user is writing: while the mail page listens for
// "quit-requested", a quit (Ctrl+Q, a terminating signal, the session ending) is first announced
// to it, and the program waits until the page answers "quit-ready" (its open composition saved
// as a draft) or 5 s have passed. Without a listener the program quits at once.
#include <gio/gio.h>

#include <functional>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";
inline constexpr std::string_view kQuitReadyEvent = "quit-ready";
inline constexpr unsigned kQuitWaitMs = 5000;

class QuitGuard {
 public:
  // `ask` raises "quit-requested" to the mail page; `quit` ends the application.
  QuitGuard(std::function<void()> ask, std::function<void()> quit) : ask_(std::move(ask)), quit_(std::move(quit)) {}
  ~QuitGuard();

  // The mail page started or stopped listening for "quit-requested".
  void listening(bool on);
  // The mail window shows a new page: nobody listens any more, and nobody will answer.
  void pageReplaced();
  // A quit was asked for; `thenQuit` false only asks the page to save (the session is ending and
  // will end the program itself), `done` runs when the page answered or the wait is over.
  void request(bool thenQuit = true, std::function<void()> done = {});
  // The page answered "quit-ready".
  void ready();

 private:
  void finish();

  std::function<void()> ask_;
  std::function<void()> quit_;
  std::function<void()> done_;
  int listeners_ = 0;
  bool waiting_ = false;
  bool quitAfter_ = false;
  guint timer_ = 0;
};

}  // namespace velmora::desktop
