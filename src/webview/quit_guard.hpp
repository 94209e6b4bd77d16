#pragma once
// Quitting without losing what the user is writing: while the mail page listens for
// "quit-requested", a quit (Ctrl+Q, a terminating signal, the session ending) is first announced
// to it, and the program waits until the page answers. "quit-ready" (its open composition saved
// as a draft) lets the program quit; "quit-cancelled" (a composition that could not be saved)
// keeps it running with the mail window shown, so the user can keep writing or discard it. The
// wait ends by itself after 5 s, or after 90 s once the page said "quit-held" (a save under way,
// which the engine bounds by its own connection time limits). Without a listener the program
// quits at once.
//
// A quit that came from the terminal may have nobody at the window to choose. Ctrl+C tells the
// terminal at once when the page starts saving the open message, and a second Ctrl+C while that
// save waits, or within 10 s of the page's sentence and reason told after it failed, discards the
// message ("quit-discard" to the page) and quits. After a hang-up nobody is at the terminal
// either: the program asks the page to save again every few seconds, quietly (someone may be
// typing in the window), and quits once it could; once someone at the window chooses to keep
// writing ("quit-withdrawn"), the program stays open until that person quits.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";
inline constexpr std::string_view kQuitReadyEvent = "quit-ready";
inline constexpr std::string_view kQuitHeldEvent = "quit-held";
inline constexpr std::string_view kQuitCancelledEvent = "quit-cancelled";
inline constexpr std::string_view kQuitDiscardEvent = "quit-discard";
inline constexpr std::string_view kQuitWithdrawnEvent = "quit-withdrawn";
inline constexpr unsigned kQuitWaitMs = 5000;
inline constexpr unsigned kQuitHeldWaitMs = 90000;
// How long a second Ctrl+C still means "quit and discard it".
inline constexpr std::chrono::seconds kDiscardWindow{10};
// How often a program whose terminal hung up tries to save the message again.
inline constexpr unsigned kSaveRetryMs = 5000;

inline constexpr const char* kSavingText =
    "Saving the message you're writing before Brisel quits. Press Ctrl+C again to quit and discard it.";
inline constexpr const char* kSecondInterruptText =
    "Press Ctrl+C again within 10 seconds to quit and discard the message.";
inline constexpr const char* kDiscardingText = "Quitting and discarding the message that isn't saved.";
inline constexpr const char* kKeptAfterHangUpText =
    "The terminal closed while a message isn't saved: Brisel keeps trying to save it and will quit once the server "
    "takes it.";

// Where a quit came from: the window or the session (Ctrl+Q, the menu, SIGTERM), Ctrl+C at the
// terminal, or the terminal's hang-up.
enum class QuitAsker { Window, Interrupt, HangUp };

// What the page said when it kept the program running: the window's sentence and why the save failed.
struct KeptRunning {
  std::string sentence;
  std::string reason;
};

struct QuitGuardHooks {
  // Raises "quit-requested" to the mail page; `quietly` when nobody asked at the window, so the
  // page must leave the keyboard where it is.
  std::function<void(bool quietly)> ask;
  // Ends the application.
  std::function<void()> quit;
  // Shows the mail window when the page keeps the program running.
  std::function<void()> stay;
  // Raises "quit-discard" to the mail page: it drops the message it could not save.
  std::function<void()> discard;
  // Writes one line to the terminal.
  std::function<void(std::string_view)> tell;
  // Runs once when a hang-up leaves the program waiting to save a message, before the terminal
  // is told so.
  std::function<void()> waitingToSave;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Calls `fire` once, `ms` from now, on the main loop; answers a non-zero id for `stopTimer`.
  // Both left empty: the default main context's timers.
  std::function<unsigned(unsigned ms, std::function<void()> fire)> startTimer;
  std::function<void(unsigned id)> stopTimer;
};

class QuitGuard {
 public:
  explicit QuitGuard(QuitGuardHooks hooks);
  ~QuitGuard();

  // The mail page started or stopped listening for "quit-requested".
  void listening(bool on);
  // The mail window shows a new page: nobody listens any more, and nobody will answer.
  void pageReplaced();
  // A quit was asked for; `thenQuit` false only asks the page to save (the session is ending and
  // will end the program itself), `done` runs when the page answered or the wait is over.
  void request(bool thenQuit = true, std::function<void()> done = {});
  // Ctrl+C or a hang-up from the terminal.
  void fromTerminal(QuitAsker asker);
  // The page answered "quit-ready".
  void ready();
  // The page answered "quit-held": it is saving, and answers once that ended; `message` when what
  // it saves is the open message.
  void held(bool message = false);
  // The page answered "quit-cancelled": something it holds could not be saved.
  void cancelled(const KeptRunning& kept = {});
  // The page said "quit-withdrawn": someone at the window chose to keep writing.
  void withdrawn();

 private:
  void ask(QuitAsker asker, bool thenQuit, std::function<void()> done);
  void wait(unsigned ms);
  void finish(bool quit);
  void tellSaving();
  void stop(unsigned& timer);

  QuitGuardHooks hooks_;
  std::function<void()> done_;
  int listeners_ = 0;
  bool waiting_ = false;
  bool quitAfter_ = false;
  // Who asked for the quit the page is answering now.
  QuitAsker asker_ = QuitAsker::Window;
  // Once the terminal hung up, every later quit is one nobody can answer, until someone at the
  // window chooses to keep writing.
  bool hungUp_ = false;
  bool toldWaiting_ = false;
  // The page is saving the open message for the quit it is answering; told to the terminal once.
  bool savingMessage_ = false;
  bool toldSaving_ = false;
  // Until when a Ctrl+C discards the message the last one could not save.
  std::chrono::steady_clock::time_point discardUntil_{};
  unsigned timer_ = 0;
  unsigned retry_ = 0;
};

}  // namespace velmora::desktop
