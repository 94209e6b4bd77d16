// The floor under the desktop program's start on this computer: the least a GTK program with one
// WebKit view does to show a page, timed as the start-up bench times the program (run with
// --compare). It starts the toolkit, one web context and one view drawn as the mail window is drawn
// here (without accelerated compositing when only software draws), and a page of one line of text
// whose first frame it reports; no engine, no application registration, no page scripts or files.
// Built, not run by ctest.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "app/gpu_devices.hpp"
#include "webview/gpu_probe.hpp"

namespace {

// Each step on the computer's clock in milliseconds, as the program's test build reports its own.
void reached(std::string_view step) {
  auto now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
  std::printf("PROBE reached %.*s %.1f\n", static_cast<int>(step.size()), step.data(), now.count());
  std::fflush(stdout);
}

// The page's first frame, on the same clock, in the line the bench waits for.
constexpr const char* kFirstFrame =
    "requestAnimationFrame(() => window.webkit.messageHandlers.floor.postMessage("
    "String(performance.timeOrigin + performance.now())));";

}  // namespace

int main() {
  reached("main");
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  reached("toolkit");
  bool software = velmora::desktop::onlySoftwareDrawing(velmora::desktop::graphicsDeviceNodes("/dev"),
                                                        velmora::desktop::glDeviceExtensions);
  WebKitWebContext* context = webkit_web_context_new();
  reached("web-context");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  g_signal_connect(content, "script-message-received::floor",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* at = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::printf("PROBE first-rows %s\n", at ? at : "");
                     std::fflush(stdout);
                     g_free(at);
                   }),
                   nullptr);
  WebKitUserScript* script = webkit_user_script_new(kFirstFrame, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><p>One line of text.</p>", "about:blank");
  reached("window");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
