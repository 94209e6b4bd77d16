#include "webview/notch_window.hpp"

#include <gdk/gdkx.h>

#include "asset_cache/navigation.hpp"
#include "asset_cache/page_address.hpp"
#include "notch/geometry.hpp"

namespace velmora::desktop {

namespace {

constexpr guint kHoverPeriodMs = 100;

GdkMonitor* monitorForPanel(ShellApp& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (auto* main = app.window(notch::kMainLabel))
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(main->window())))
      if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, w)) return m;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void applyPlacement(ShellApp& app, bool expanded, bool content) {
  ShellWindow* panel = app.window(notch::kNotchLabel);
  if (!panel) return;
  GdkMonitor* monitor = monitorForPanel(app);
  if (!monitor) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  auto placed = notch::placeInWorkArea({wa.x, wa.y, wa.width, wa.height}, expanded, content);
  GtkWindow* w = panel->window();
  // The levels are set on every placement, as a window manager may have dropped them.
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_widget_set_size_request(GTK_WIDGET(w), placed.frame.width, placed.frame.height);
  gtk_window_resize(w, placed.frame.width, placed.frame.height);
  gtk_window_move(w, placed.frame.x, placed.frame.y);
  app.emitAll("notch-geometry", notch::encode(placed.geometry).dump());
}

// Where the pointer is against the panel's frame, both in the root window's logical pixels;
// the frame's edges count as inside.
gboolean hoverTick(gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  ShellWindow* panel = app->window(notch::kNotchLabel);
  if (!panel) return G_SOURCE_REMOVE;
  GtkWidget* widget = GTK_WIDGET(panel->window());
  if (!gtk_widget_get_visible(widget)) return G_SOURCE_CONTINUE;
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  if (!gdkWindow) return G_SOURCE_CONTINUE;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdkWindow, &frame);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdkWindow));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return G_SOURCE_CONTINUE;
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  bool inside = px >= frame.x && px <= frame.x + frame.width && py >= frame.y && py <= frame.y + frame.height;
  app->emitAll("notch-hover", inside ? "true" : "false");
  return G_SOURCE_CONTINUE;
}

// A click on the panel makes it the active window and gives the page the keyboard, so its
// message field, Escape and blur rules work; showing it alone never takes the focus.
gboolean focusOnPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* panel = static_cast<ShellWindow*>(data);
  gtk_window_present_with_time(panel->window(), event->time);
  gtk_widget_grab_focus(GTK_WIDGET(panel->view()));
  return FALSE;
}

// The panel's material: see-through where a compositor can blend it, plain black otherwise.
void applyMaterial(ShellWindow& panel) {
  GtkWidget* window = GTK_WIDGET(panel.window());
  GdkScreen* screen = gtk_widget_get_screen(window);
  bool composited = screen && gdk_screen_is_composited(screen);
  GdkVisual* rgba = composited ? gdk_screen_get_rgba_visual(screen) : nullptr;
  GdkRGBA background;
  const char* css;
  if (rgba) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    gdk_rgba_parse(&background, "rgba(0,0,0,0)");
    css = "window { background-color: transparent; }";
  } else {
    gdk_rgba_parse(&background, "#000000");
    css = "window { background-color: #000000; }";
  }
  webkit_web_view_set_background_color(panel.view(), &background);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_USER);
  g_object_unref(provider);
}

}  // namespace

bool GtkNotchHost::exists(std::string_view label) { return app_.window(label) != nullptr; }

Done GtkNotchHost::show(std::string_view label) {
  if (auto* w = app_.window(label)) gtk_widget_show(GTK_WIDGET(w->window()));
  return {};
}

Done GtkNotchHost::unminimize(std::string_view label) {
  if (auto* w = app_.window(label)) gtk_window_deiconify(w->window());
  return {};
}

Done GtkNotchHost::focus(std::string_view label) {
  auto* w = app_.window(label);
  if (!w) return {};
  // With the server's time the window manager treats this as the user's own request; a
  // made-up or missing time only makes the window ask for attention.
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(w->window()));
  guint32 time = gdkWindow && GDK_IS_X11_WINDOW(gdkWindow) ? gdk_x11_get_server_time(gdkWindow) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w->window(), time);
  return {};
}

Done GtkNotchHost::hide(std::string_view label) {
  if (auto* w = app_.window(label)) w->hide();
  return {};
}

Outcome<bool> GtkNotchHost::visible(std::string_view label) {
  auto* w = app_.window(label);
  if (!w) return refuse("window not found");
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window())));
}

std::optional<double> GtkNotchHost::innerHeight(std::string_view label) {
  auto* w = app_.window(label);
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(w->window(), &width, &height);
  return static_cast<double>(height) * gtk_widget_get_scale_factor(GTK_WIDGET(w->window()));
}

std::optional<double> GtkNotchHost::scaleFactor(std::string_view label) {
  auto* w = app_.window(label);
  if (!w) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window())));
}

Done GtkNotchHost::showPanelWithoutFocus() {
  ShellApp& app = app_;
  ShellApp::onMainThread([&app] {
    if (auto* panel = app.window(notch::kNotchLabel)) gtk_widget_show(GTK_WIDGET(panel->window()));
  });
  return {};
}

Done GtkNotchHost::placePanel(bool expanded, bool content) {
  ShellApp& app = app_;
  ShellApp::onMainThread([&app, expanded, content] { applyPlacement(app, expanded, content); });
  return {};
}

Done GtkNotchHost::loadPanelPage() {
  ShellApp& app = app_;
  ShellApp::onMainThread([&app] {
    if (auto* panel = app.window(notch::kNotchLabel)) panel->loadPage();
  });
  return {};
}

Done GtkNotchHost::raise(std::string_view event, const std::string& payloadJson) {
  app_.emitAll(event, payloadJson);
  return {};
}

Done createNotchWindow(ShellApp& app, notch::NotchPanel& panel, GtkNotchHost& host) {
  const AppContext& context = app.context();
  WindowConfig config;
  config.label = notch::kNotchLabel;
  config.page = assetPageUrl("notch", context.identity.version);
  config.title = "Brisel activity";
  config.width = 344;
  config.height = 38;
  config.resizable = false;
  config.decorated = false;
  config.visible = false;
  config.focused = false;
  config.transparent = true;
  // Its page, a second web process with its own start, waits for the mail window's first state:
  // until then it has nothing to show, and the mail window's own start comes first.
  config.pageLater = true;
  ShellWindow* window = app.createWindow(config, [](std::string_view url) { return allowNotchNavigation(url); });
  if (!window) return refuse("The activity panel's window could not be built.");
  GtkWindow* w = window->window();
  // Nothing closes the panel for the rest of the run, Alt+F4 included.
  window->onCloseRequest = [] { return true; };
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_accept_focus(w, TRUE);
  applyMaterial(*window);
  g_signal_connect(window->view(), "button-press-event", G_CALLBACK(focusOnPress), window);
  // Realised now, with its visual and hints in place, but not shown until there is a snapshot.
  gtk_widget_realize(GTK_WIDGET(w));

  (void)host.placePanel(false, panel.content());
  hoverTick(&app);
  g_timeout_add(kHoverPeriodMs, hoverTick, &app);
  return {};
}

}  // namespace velmora::desktop
