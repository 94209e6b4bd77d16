#pragma once
// One top-level window showing one web view: built from a window configuration, with a
// navigation filter deciding every navigation, our page script injected into our own pages, and
// a per-view secret that the page's messages must carry.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/app_context.hpp"
#include "webview/native_ops.hpp"

namespace velmora::desktop {

using NavigationFilter = std::function<bool(std::string_view url)>;

class ShellWindow {
 public:
  // `onlySoftwareDrawing`: the system has no graphics processor, so the view draws without
  // accelerated compositing. `testScript` (the program's own tests only; usually empty) runs in
  // our own pages before their scripts.
  ShellWindow(GtkApplication* app, WebKitWebContext* context, const WindowConfig& config, NavigationFilter filter,
              bool writeConsoleToStdout, const std::string& testScript, bool onlySoftwareDrawing);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  const std::string& label() const { return label_; }
  const std::string& secret() const { return secret_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* contentManager() const { return content_; }
  std::string currentUrl() const;

  void show();  // shows, un-minimises and focuses
  // As show, for a request the user made outside the window (clicking a notification): the
  // display server's current time lets the window manager give it the focus.
  void presentNow();
  void hide();
  // Asks for the window's page, once; a window made without `pageLater` has asked already.
  void loadPage();
  // Marks the window as wanting attention (the urgency hint) unless it is the active window;
  // the mark goes when the window becomes active.
  void demandAttention();
  // Delivers an event to the page when it is one of ours; pages elsewhere get nothing.
  void deliver(std::string_view event, std::string_view payloadJson);

  // The primary button's press on the web view while it is held, for a window drag.
  const std::optional<HeldPress>& heldPress() const { return heldPress_; }

  // Set by the application: what a close request does (default: the window closes).
  std::function<bool()> onCloseRequest;
  // Set by the application: what follows when the display destroyed the window from outside (a
  // window manager's kill). The widget and its view are gone by then; this object stays, inert.
  std::function<void()> onDestroyedOnDisplay;

 private:
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean destroyEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void widgetDestroyed(GtkWidget*, gpointer self);
  static void realized(GtkWidget*, gpointer self);
  static gboolean buttonEvent(GtkWidget*, GdkEventButton*, gpointer self);
  static void activeChanged(GObject*, GParamSpec*, gpointer self);

  std::string label_;
  std::string page_;
  bool pageAsked_ = false;
  std::string secret_;
  NavigationFilter filter_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<HeldPress> heldPress_;
};

// Pages' console.log lines go to this program's standard output (for the program's own tests);
// the mail window's page also reports where things are on it.
void forwardConsoleToStdout(WebKitUserContentManager* content, bool mailWindow);

// 32 random lower-case hexadecimal characters.
std::string randomSecret();

}  // namespace velmora::desktop
