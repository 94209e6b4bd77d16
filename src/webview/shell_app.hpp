#pragma once
// The application object of the desktop program: one GTK application (one instance per user
// session: a second launch shows the running one's mail window and exits), the web context that
// serves our pages, the windows by label, the command channel of every page, and events to
// every page or to one window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/app_context.hpp"
#include "commands/command_dispatch.hpp"
#include "webview/desktop_notifications.hpp"
#include "webview/quit_guard.hpp"
#include "webview/shell_window.hpp"

namespace velmora::desktop {

class ShellApp {
 public:
  using SetupHook = std::function<Done(ShellApp&)>;
  using CommandHandler = std::function<bool(Invocation)>;

  explicit ShellApp(const AppContext& context);
  ~ShellApp();

  void setCommandHandler(CommandHandler handler) { commands_ = std::move(handler); }
  void setSetup(SetupHook setup) { setup_ = std::move(setup); }
  // Runs once this process is the program's one instance, before the toolkit starts: work that
  // needs neither the display nor a window begins there, beside the toolkit's own start.
  void setFirstInstance(SetupHook early) { firstInstance_ = std::move(early); }
  // Told each step of the start it reaches: "toolkit" (up), "web-context" (made), and for the
  // mail window's first page "load-started" and "load-committed" (its first answer is in).
  void setReached(std::function<void(std::string_view)> reached) { reached_ = std::move(reached); }
  // Runs once when the application ends (orderly exit, including SIGTERM, SIGINT and SIGHUP).
  void setShutdown(std::function<void()> shutdown) { shutdown_ = std::move(shutdown); }
  // Runs once when a hung-up terminal leaves the program running until it has saved a message.
  void setWaitingToSave(std::function<void()> waiting) { waitingToSave_ = std::move(waiting); }
  // Runs when someone at the window chooses to keep writing: that wait is over.
  void setKeptWriting(std::function<void()> kept) { keptWriting_ = std::move(kept); }
  // The icon of every window, as PNG bytes; set before the application runs.
  void setDefaultIcon(std::span<const unsigned char> png) { icon_ = png; }
  // Writes pages' console messages to standard output (used by the program's own tests).
  void setConsoleToStdout(bool on) { consoleToStdout_ = on; }
  // A script our own pages run before theirs (used by the program's own tests to tell their
  // pages where the test is).
  void setTestScript(std::string script) { testScript_ = std::move(script); }

  // Runs the application; answers the process exit status.
  int run(int argc, char** argv);

  const AppContext& context() const { return context_; }
  ShellWindow* createWindow(const WindowConfig& config, NavigationFilter filter);
  ShellWindow* window(std::string_view label);

  // Events raised to every page that listens, or to the page of one window.
  void emitAll(std::string_view event, std::string_view payloadJson);
  void emitTo(std::string_view label, std::string_view event, std::string_view payloadJson);

  // Runs `task` on the user-interface thread; callable from any thread.
  static void onMainThread(std::function<void()> task);

  // Quits without asking the mail window's page first (it may be gone).
  void quitAtOnce();

 private:
  static void registered(GObject*, GParamSpec*, gpointer self);
  static void startup(GApplication*, gpointer self);
  bool onlySoftwareDrawing();
  static void activate(GApplication*, gpointer self);
  static void shutdown(GApplication*, gpointer self);
  static void queryEnd(GtkApplication*, gpointer self);
  // Quits once the mail page had its chance to save an open composition.
  void requestQuit();
  static gboolean scriptMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer window);

  void handleMessage(ShellWindow& window, const std::string& text, Responder respond);
  void runShellOperation(ShellWindow& window, const std::string& name, const std::string& argsJson, Responder respond);

  const AppContext& context_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  CommandHandler commands_;
  SetupHook setup_;
  SetupHook firstInstance_;
  std::function<void(std::string_view)> reached_;
  void reach(std::string_view step) const {
    if (reached_) reached_(step);
  }
  std::function<void()> shutdown_;
  std::function<void()> waitingToSave_;
  std::function<void()> keptWriting_;
  bool consoleToStdout_ = false;
  std::string testScript_;
  // Whether the system has only software rasterisers, asked beside the start-up's other work.
  std::future<bool> softwareDrawing_;
  std::optional<bool> softwareDrawingKnown_;
  std::span<const unsigned char> icon_;
  bool activated_ = false;
  std::unique_ptr<QuitGuard> quitGuard_;
  std::unique_ptr<DesktopNotifications> notifications_;
  guint sessionInhibit_ = 0;
};

}  // namespace velmora::desktop
