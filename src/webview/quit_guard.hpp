#pragma once
// Quitting without losing what the user is writing: while the mail page listens for
// "quit-requested", a quit (Ctrl+Q, a terminating signal, the session ending) is first announced
// to it, and the program waits until the page answers. "quit-ready" (its open composition saved
// as a draft) lets the program quit; "quit-cancelled" (a composition that could not be saved)
// keeps it running with the mail window shown, so the user can keep writing or discard it. The
// wait ends by itself after 5 s, or after 90 s once the page said "quit-held" (a save under way,
// which the engine bounds by its own connection time limits). Without a listener the program
// quits at once.
#include <gio/gio.h>

#include <functional>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";
inline constexpr std::string_view kQuitReadyEvent = "quit-ready";
inline constexpr std::string_view kQuitHeldEvent = "quit-held";
inline constexpr std::string_view kQuitCancelledEvent = "quit-cancelled";
inline constexpr unsigned kQuitWaitMs = 5000;
inline constexpr unsigned kQuitHeldWaitMs = 90000;

class QuitGuard {
 public:
  // `ask` raises "quit-requested" to the mail page; `quit` ends the application; `stay` shows the
  // mail window when the page keeps the program running.
  QuitGuard(std::function<void()> ask, std::function<void()> quit, std::function<void()> stay)
      : ask_(std::move(ask)), quit_(std::move(quit)), stay_(std::move(stay)) {}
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
  // The page answered "quit-held": it is saving, and answers once that ended.
  void held();
  // The page answered "quit-cancelled": something it holds could not be saved.
  void cancelled();

 private:
  void wait(unsigned ms);
  void finish(bool quit);

  std::function<void()> ask_;
  std::function<void()> quit_;
  std::function<void()> stay_;
  std::function<void()> done_;
  int listeners_ = 0;
  bool waiting_ = false;
  bool quitAfter_ = false;
  guint timer_ = 0;
};

}  // namespace velmora::desktop
