#include "webview/shell_window.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "asset_cache/asset_origin.hpp"
#include "asset_cache/navigation.hpp"
#include "asset_cache/url_parts.hpp"
#include "commands/engine_command.hpp"
#include "webview/bridge_script.hpp"
#include "webview/native_ops.hpp"

// Last: the X11 headers define names (None, Status, Bool) that other headers use.
#include <gdk/gdkx.h>

namespace velmora::desktop {

std::string randomSecret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

// A click the way a link to the outside world is handed to the system: a new-window link, or
// one clicked with Control or Shift, to a web, mail or telephone address.
bool leavesForSystem(WebKitNavigationAction* action, bool newWindow, const std::string& url) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  if (webkit_navigation_action_get_mouse_button(action) > 1) return false;
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool withModifier = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (!newWindow && !withModifier) return false;
  auto p = parseUrl(url);
  return p && (p->scheme == "http" || p->scheme == "https" || p->scheme == "mailto" || p->scheme == "tel");
}

// The web view's own menu keeps what works on a page's content (copy, paste, spelling, select
// all); moving between pages, reloading, new windows and downloads have no place in the mail
// window, whose pages bring their own menus.
gboolean trimContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  static constexpr WebKitContextMenuAction kDropped[] = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
  };
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    for (auto dropped : kDropped)
      if (action == dropped) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Whether the page will come up dark before it has said so itself: the system's preference, as
// the web view reports it to the page (its stored choice is only known once its script runs).
bool systemPrefersDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* themeName = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &themeName, nullptr);
  bool darkTheme = themeName && (g_str_has_suffix(themeName, "-dark") || g_str_has_suffix(themeName, ":dark"));
  g_free(themeName);
  return dark || darkTheme;
}

// The window and the web view wear the page's canvas colour until the page paints, so opening
// the window shows no flash of white (or of the toolkit's grey) before the mail appears.
void paintCanvasBeforePage(GtkWindow* window, WebKitWebView* view) {
  bool dark = systemPrefersDark();
  GdkRGBA canvas;
  gdk_rgba_parse(&canvas, dark ? "#121212" : "#ffffff");
  webkit_web_view_set_background_color(view, &canvas);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, dark ? "window { background-color: #121212; }" : "window { background-color: #ffffff; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

ShellWindow::ShellWindow(GtkApplication* app, WebKitWebContext* context, const WindowConfig& config,
                         NavigationFilter filter, bool writeConsoleToStdout, const std::string& testScript,
                         bool onlySoftwareDrawing)
    : label_(config.label), page_(config.page), secret_(randomSecret()), filter_(std::move(filter)) {
  content_ = webkit_user_content_manager_new();
  // Only our own pages get the script, and only in their top frame.
  std::string origin = std::string(kAssetOrigin) + "/*";
  const char* allow[] = {origin.c_str(), nullptr};
  std::string script = bridgeScript(secret_);
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, user);
  webkit_user_script_unref(user);
  if (!testScript.empty()) {
    WebKitUserScript* test = webkit_user_script_new(testScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, test);
    webkit_user_script_unref(test);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandlerName, nullptr);
  if (writeConsoleToStdout) forwardConsoleToStdout(content_, label_ == kMainWindowLabel);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing on a software rasteriser costs two to three times the processor time of drawing
  // the page straight into the window: a scrolled frame, or a long mail going in, waits for it.
  if (onlySoftwareDrawing) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(trimContextMenu), nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(buttonEvent), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(buttonEvent), this);

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), config.minWidth, config.minHeight);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorated);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
  g_signal_connect(window_, "destroy-event", G_CALLBACK(destroyEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(widgetDestroyed), this);
  g_signal_connect(window_, "realize", G_CALLBACK(realized), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(activeChanged), this);
  paintCanvasBeforePage(window_, view_);

  if (!config.pageLater) loadPage();
  gtk_widget_show(GTK_WIDGET(view_));
  // A window that starts hidden is never mapped here: mapping it even briefly could take the
  // focus, and its visual and window type must still be settable before it first appears.
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

ShellWindow::~ShellWindow() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (content_) g_object_unref(content_);
}

std::string ShellWindow::currentUrl() const {
  if (!view_) return "";
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void ShellWindow::show() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void ShellWindow::presentNow() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  // Without an input event of our own there is no event time; a window manager that prevents
  // focus stealing would otherwise only flag the window instead of raising it.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window_, time);
}

void ShellWindow::loadPage() {
  if (pageAsked_ || !view_) return;
  pageAsked_ = true;
  webkit_web_view_load_uri(view_, page_.c_str());
}

void ShellWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void ShellWindow::demandAttention() {
  if (window_ && !gtk_window_is_active(window_)) gtk_window_set_urgency_hint(window_, TRUE);
}

void ShellWindow::activeChanged(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (gtk_window_is_active(w->window_)) gtk_window_set_urgency_hint(w->window_, FALSE);
}

void ShellWindow::deliver(std::string_view event, std::string_view payloadJson) {
  if (!isAssetOriginPage(currentUrl())) return;
  std::string script = deliverFunctionName(secret_) + "(" + nlohmann::json(std::string(event)).dump() + "," +
                       std::string(payloadJson) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean ShellWindow::buttonEvent(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (event->type == GDK_BUTTON_PRESS)
    w->heldPress_ = HeldPress{event->time, event->x_root, event->y_root};
  else if (event->type == GDK_BUTTON_RELEASE)
    w->heldPress_.reset();
  // The page still gets every press and release.
  return FALSE;
}

// The display destroyed the window from outside (a window manager's kill, `xdotool
// windowclose`). Its X window and every child window are gone, the web view's included, and GDK
// has already let go of them, so the widget can neither be shown again nor be taken down in
// order (that asks for what is gone). It is left as it is, unreachable through this object,
// and the application decides what follows; GTK must not take it down either.
gboolean ShellWindow::destroyEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->onDestroyedOnDisplay) w->onDestroyedOnDisplay();
  return TRUE;
}

// An X window can be unmapped and destroyed by someone else; GTK and the web view still ask the
// display about it while they take in those two events, and an X error nobody expected ends a
// GTK program. Errors raised while the events are handled are ignored, up to the next idle.
static GdkFilterReturn ignoreErrorsWhileGoing(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(raw);
  if (event->type != UnmapNotify && event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  g_idle_add(
      +[](gpointer d) -> gboolean {
        gdk_x11_display_error_trap_pop_ignored(GDK_DISPLAY(d));
        return G_SOURCE_REMOVE;
      },
      display);
  return GDK_FILTER_CONTINUE;
}

void ShellWindow::realized(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_window_add_filter(gdk, ignoreErrorsWhileGoing, nullptr);
}

// From here on this object is inert: nothing may reach the widget or its view.
void ShellWindow::widgetDestroyed(GtkWidget*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
}

gboolean ShellWindow::deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  return w->onCloseRequest && w->onCloseRequest() ? TRUE : FALSE;
}

void forwardConsoleToStdout(WebKitUserContentManager* content, bool mailWindow) {
  // Every page and frame, whatever its origin: the tests read what pages report.
  // Besides console.log: warnings, errors, uncaught failures and refusals of the security policy
  // (each line prefixed with its kind), and the main page's notice that its mail has loaded,
  // with the page's visible text.
  static const char* kForward = R"JS((() => {
    const post = (text) => {
      try { window.webkit.messageHandlers.velmoraConsole.postMessage(text); } catch (e) {}
    };
    const wrap = (level, prefix) => {
      const original = console[level].bind(console);
      console[level] = (...parts) => {
        post(prefix + parts.map(String).join(" "));
        original(...parts);
      };
    };
    wrap("log", "");
    wrap("warn", "console.warn: ");
    wrap("error", "console.error: ");
    window.addEventListener("error", (e) => post("page error: " + (e.error || e.message)));
    window.addEventListener("unhandledrejection", (e) => post("page error: unhandled " + e.reason));
    document.addEventListener("securitypolicyviolation",
                              (e) => post("policy violation: " + e.violatedDirective + " " + e.blockedURI));
    // The page tells of new mail data as it takes it in, before it has drawn it: the text is read
    // in the next frame, once the page shows what the change brought.
    window.addEventListener("brisel:mail-changed", () => requestAnimationFrame(() => {
      const text = document.body ? document.body.innerText.replace(/\s+/g, " ").trim() : "";
      post("PROBE mail-changed " + text.slice(0, 400));
    }));
    // Where things are on the mail page, in the page's pixels, whenever that changes: the tests
    // click, type and photograph by it. The message frame's first picture is measured inside it.
    // Only the mail window reports it: the panel's page would otherwise report a layout of its own.
    if (window.top !== window || !REPORTS_LAYOUT) return;
    // The frame in which the list's first rows are drawn, on the computer's clock: the start-up
    // bench times the program's launch to it.
    const firstRows = () => {
      if (!document.querySelector("button[data-thread-id]")) return requestAnimationFrame(firstRows);
      const at = (t) => (t ? Math.round((performance.timeOrigin + t) * 10) / 10 : null);
      const nav = performance.getEntriesByType("navigation")[0] || {};
      const list = performance.getEntriesByType("resource").find((e) => e.name.includes("/threads?"));
      const scripts = performance.getEntriesByType("resource").filter((e) => e.initiatorType === "script" || e.name.endsWith(".js"));
      // When the page's steps were done, for the bench to lay beside the program's own.
      post("PROBE page-steps " + JSON.stringify({
        "page-origin": at(0.001), "page-document": at(nav.responseEnd), "page-interactive": at(nav.domInteractive),
        "page-scripts": at(Math.max(0, ...scripts.map((e) => e.responseEnd))),
        "page-loaded": at(nav.domContentLoadedEventEnd), "list-asked": at(list && list.fetchStart),
        "list-answered": at(list && list.responseEnd),
      }));
      post("PROBE page-requests " + JSON.stringify(performance.getEntriesByType("resource").map((e) => [
        e.name.replace(/^[a-z-]+:\/\/[^/]+/, "").slice(0, 60), Math.round(e.fetchStart), Math.round(e.responseEnd)])));
      post("PROBE first-rows " + (performance.timeOrigin + performance.now()));
    };
    requestAnimationFrame(firstRows);
    let last = "";
    setInterval(() => {
      const box = (e) => {
        if (!e || !e.getBoundingClientRect) return null;
        const r = e.getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];
      };
      const rows = [...document.querySelectorAll("button[data-thread-id]")].map((b) => [b.innerText.replace(/\s+/g, " ").trim().slice(0, 80), box(b)]);
      let picture = null;
      const frame = document.querySelector('iframe[title="Message"]');
      try {
        const img = frame && frame.contentDocument && frame.contentDocument.querySelector("body img");
        if (img && img.complete && img.naturalWidth > 0) {
          const f = frame.getBoundingClientRect(), r = img.getBoundingClientRect();
          picture = [Math.round(f.left + r.left), Math.round(f.top + r.top), Math.round(f.left + r.right), Math.round(f.top + r.bottom)];
        }
      } catch (e) {}
      // The text the open message shows, in its frame or as plain text.
      let mailText = null;
      try {
        const shown = frame && frame.contentDocument ? frame.contentDocument.body : document.querySelector('[data-testid="plain-mail"]');
        if (shown) mailText = shown.innerText.replace(/\s+/g, " ").trim().slice(0, 200);
      } catch (e) {}
      const named = (label) => box(document.querySelector('[aria-label="' + label + '"]'));
      // The field that has the keyboard and what it holds: typed keys reach the page after the
      // test sends them, so a test acts on what it typed only once the page shows it.
      const active = document.activeElement;
      const field = active && "value" in active && (active.tagName === "INPUT" || active.tagName === "TEXTAREA")
        ? [active.id || active.getAttribute("aria-label") || "", String(active.value).slice(0, 200)] : null;
      // The button that has the keyboard, and the alerts shown: what a choice offered looks like.
      const button = active && active.tagName === "BUTTON" ? (active.getAttribute("aria-label") || active.textContent || "").trim() : null;
      const alerts = [...document.querySelectorAll('[role="alert"]')].map((e) => e.textContent.trim()).filter((t) => t);
      const text = JSON.stringify({
        theme: document.documentElement.dataset.theme, rows, picture, focus: box(document.activeElement),
        field, button, alerts, toolbar: named("Conversation"), trash: named("Move to Trash"), darkToggle: named("Switch to dark mode"),
        pictureLayer: !!(frame && frame.contentDocument && frame.contentDocument.querySelector(".vl-pictures img")),
        mailText,
      });
      if (text !== last) post("PROBE layout " + (last = text));
    }, 200);
  })();)JS";
  std::string forward = kForward;
  forward.replace(forward.find("REPORTS_LAYOUT"), std::string_view("REPORTS_LAYOUT").size(), mailWindow ? "true" : "false");
  WebKitUserScript* script = webkit_user_script_new(forward.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "velmoraConsole");
  g_signal_connect(content, "script-message-received::velmoraConsole",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::printf("%s\n", text ? text : "");
                     std::fflush(stdout);
                     g_free(text);
                   }),
                   nullptr);
}

gboolean ShellWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (leavesForSystem(action, newWindow, url)) {
    openWithSystem(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The shell opens no further windows from pages.
  if (newWindow || !w->filter_(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

}  // namespace velmora::desktop
