/*
 * Carries out desktop requests through GLib, GDK and GTK. The opener, badge and theme calls finish
 * before returning and report failure as a refusal, with GLib errors turned into text and freed on
 * the way. The popup menu instead returns while the menu is still up and answers through its
 * callback, with heap state that lives until an idle handler runs after the menu closes. The menu
 * and the window drag both ask the display's default seat for its pointer. The theme call alone
 * keeps state between calls, the preference read on its first use.
 */
#include "webview/native_ops.hpp"

#include <algorithm>
#include <memory>

#include "commands/menu_accelerator.hpp"

namespace velmora::desktop {

namespace {

// Takes ownership of the error: the message is copied before the error is freed, so callers must
// not touch it afterwards. A null error gives the fallback text.
std::string takeError(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The keys of an accelerator text as the menu's label shows them; nothing when it names none.
bool acceleratorKeys(const std::string& text, guint& key, GdkModifierType& mods) {
  auto parsed = parseMenuAccelerator(text);
  if (!parsed) return false;
  // These names are matched first because GDK's own lookup is case-sensitive and spells some
  // differently: it knows "BackSpace" and "Return", not "Backspace" or "Enter".
  static const std::pair<const char*, guint> kNamed[] = {
      {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete}, {"Enter", GDK_KEY_Return},
      {"Return", GDK_KEY_Return},       {"Escape", GDK_KEY_Escape}, {"Tab", GDK_KEY_Tab},
      {"Space", GDK_KEY_space},         {"Up", GDK_KEY_Up},         {"Down", GDK_KEY_Down},
      {"Left", GDK_KEY_Left},           {"Right", GDK_KEY_Right},   {"+", GDK_KEY_plus},
  };
  key = 0;
  for (const auto& [name, value] : kNamed)
    if (parsed->key == name) key = value;
  // A single character goes by its code, so "R" becomes 82 and then GDK's key value for it; longer
  // names such as "F5" fall through to the lookup by name.
  if (!key && parsed->key.size() == 1) key = gdk_unicode_to_keyval(static_cast<unsigned char>(parsed->key[0]));
  if (!key) key = gdk_keyval_from_name(parsed->key.c_str());
  // GDK answers an unknown name with VoidSymbol rather than zero, so both count as no key. The
  // outputs are meaningful only when the result is true.
  if (!key || key == GDK_KEY_VoidSymbol) return false;
  int m = 0;
  if (parsed->control) m |= GDK_CONTROL_MASK;
  if (parsed->shift) m |= GDK_SHIFT_MASK;
  if (parsed->alt) m |= GDK_MOD1_MASK;
  mods = static_cast<GdkModifierType>(m);
  return true;
}

}  // namespace

Done openWithSystem(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return refuse(takeError(error));
  return {};
}

Done setBadgeCount(GDBusConnection* bus, const std::string& desktopId, std::optional<long long> count) {
  if (!bus) return refuse("No session bus to show the badge on.");
  // A missing or negative count becomes 0, which also clears the visible flag below: -3 sends 0
  // and hidden, 5 sends 5 and visible.
  long long shown = std::max(0LL, count.value_or(0));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(shown));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(shown > 0));
  std::string app = "application://" + desktopId + ".desktop";
  GError* error = nullptr;
  // With no destination name the signal is broadcast to whoever listens. Building the tuple
  // consumes the property builder, so it needs no clearing. Success means the connection accepted
  // the signal, not that a launcher drew the badge.
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/dev/velmora/local/launcher", "com.canonical.Unity.LauncherEntry",
                                     "Update", g_variant_new("(sa{sv})", app.c_str(), &props), &error))
    return refuse(takeError(error));
  return {};
}

Done setWindowTheme(std::optional<std::string> theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return refuse("No display settings to change.");
  // The system's own preference, remembered before the page first overrides it.
  static std::optional<gboolean> systemDark;
  // Read once per process. If it was dark and the page then chose light, a later call without a
  // theme brings dark back.
  if (!systemDark) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    systemDark = dark;
  }
  gboolean dark = theme ? (*theme == "dark") : *systemDark;
  // An unknown name is refused before the setting is written, so the current theme stays as it
  // was.
  if (theme && *theme != "dark" && *theme != "light") return refuse("The theme must be light or dark.");
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  return {};
}

void popupMenu(GtkWindow* window, GtkWidget* view, const std::vector<MenuItem>& items, std::optional<ViewPoint> at,
               std::function<void(std::optional<std::string>)> chosen) {
  // Outlives this call, as the menu's signal handlers point to it. The first answer wins, so the
  // callback runs at most once.
  struct Pending {
    std::function<void(std::optional<std::string>)> chosen;
    GtkWidget* menu = nullptr;
    bool answered = false;
    void answer(std::optional<std::string> id) {
      if (answered) return;
      answered = true;
      chosen(std::move(id));
    }
  };
  auto* pending = new Pending{std::move(chosen)};
  GtkWidget* menu = gtk_menu_new();
  pending->menu = menu;
  for (const auto& item : items) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    guint key = 0;
    GdkModifierType mods{};
    // The accelerator is only drawn on the label; no accelerator group is involved, so GTK does
    // not act on the keys.
    if (!item.id.empty() && acceleratorKeys(item.accelerator, key, mods))
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    if (!item.id.empty()) {
      // The item owns its own copy of the id, because the caller's list may be gone by the time of
      // the click.
      g_object_set_data_full(G_OBJECT(w), "velmora-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                         static_cast<Pending*>(p)->answer(
                             std::string(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velmora-id"))));
                       }),
                       pending);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window), nullptr);
  // An item's "activate" comes after the menu's "deactivate", so the dismissal is answered later.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer p) {
                     // Picking an item queues this, then "activate" answers with the id, so the
                     // empty answer here is ignored. On a dismissal it is the only answer. The
                     // menu and the state are freed last, when neither handler needs them.
                     g_idle_add(
                         +[](gpointer q) -> gboolean {
                           auto* pending = static_cast<Pending*>(q);
                           pending->answer(std::nullopt);
                           gtk_widget_destroy(pending->menu);
                           delete pending;
                           return G_SOURCE_REMOVE;
                         },
                         p);
                   }),
                   pending);
  // Pages ask from a script message, not from an input event, so the menu gets a stand-in
  // press to place itself and take the pointer and keyboard.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) {
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    return;
  }
  gint x = 0, y = 0;
  // The pointer's position is the default, kept when no point or no view is given.
  gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  // A point of the page is taken from the web view into the window.
  if (at && view && !gtk_widget_translate_coordinates(view, GTK_WIDGET(window), at->x, at->y, &x, &y)) {
    x = at->x;
    y = at->y;
  }
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  // Freeing the event releases its window, so the event must hold a reference of its own.
  press->button.window = GDK_WINDOW(g_object_ref(gdk));
  press->button.time = gtk_get_current_event_time();
  press->button.button = GDK_BUTTON_SECONDARY;
  press->button.x = x;
  press->button.y = y;
  gdk_event_set_device(press, pointer);
  // A one-pixel anchor with both gravities at north west puts the menu's top left corner on the
  // point itself.
  GdkRectangle rect{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
  gdk_event_free(press);
}

bool startWindowDrag(GtkWindow* window, std::optional<HeldPress> press) {
  if (!press) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  // The release may be on its way already: ask the display server for the button's state now.
  GdkModifierType state{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &state);
  // The recorded press only shows that the button went down; without this live check a quick click
  // could start a drag after its release.
  if (!(state & GDK_BUTTON1_MASK)) return false;
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, static_cast<gint>(press->rootX),
                             static_cast<gint>(press->rootY), press->time);
  return true;
}

}  // namespace velmora::desktop
