/*
 * Shows notifications through the desktop's D-Bus service and runs a callback when the user opens
 * one. `show` sends the request without waiting; `notifyAnswered` stores the id from the reply in
 * `open_`, and `serviceSignal` uses that set to recognise its own notifications until they are
 * closed. Replies and signals arrive through the GLib main loop, which must be running.
 */
#include "webview/desktop_notifications.hpp"

#include "webview/notification_markup.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kUnavailableText = "Notifications are not available.";

// Carries the object and the callback across the asynchronous call. `show` allocates it, and
// `notifyAnswered` deletes it on each of its ways out.
struct PendingCall {
  DesktopNotifications* self;
  std::function<void(Done)> answered;
};

}  // namespace

DesktopNotifications::DesktopNotifications(GDBusConnection* bus, std::string appName, std::string desktopEntry,
                                           std::function<void()> activated)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      appName_(std::move(appName)),
      desktopEntry_(std::move(desktopEntry)),
      activated_(std::move(activated)),
      cancel_(g_cancellable_new()) {
  if (!bus_) return;
  // The subscriptions hold a plain pointer to this object, which is why the destructor has to
  // remove them.
  actionSubscription_ =
      g_dbus_connection_signal_subscribe(bus_, kService, kInterface, "ActionInvoked", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, serviceSignal, this, nullptr);
  closedSubscription_ =
      g_dbus_connection_signal_subscribe(bus_, kService, kInterface, "NotificationClosed", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, serviceSignal, this, nullptr);
}

DesktopNotifications::~DesktopNotifications() {
  // Answers still on their way find the call cancelled and leave this object alone.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_, actionSubscription_);
  g_dbus_connection_signal_unsubscribe(bus_, closedSubscription_);
  g_object_unref(bus_);
}

void DesktopNotifications::show(const std::string& title, const std::string& body,
                                const std::optional<std::string>& sound, std::function<void(Done)> answered) {
  if (!bus_) return answered(refuse(kUnavailableText));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The label is what services that draw the default action as a button show on it.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  // The list is flat and read in pairs, an action's key followed by its label: "default", "Open".
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktopEntry_.c_str()));
  // The text in `sound` is not passed on: any non-empty value selects the new-mail sound, and none
  // or an empty one asks for silence.
  if (sound && !sound->empty())
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kNewMailSoundName));
  else
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  // The body is text; services that read it as markup would otherwise draw a sender's tags.
  const std::string escapedBody = escapeNotificationBody(body);
  // The 0 means that no earlier notification is replaced, and -1 leaves the display time to the
  // service. This call consumes both builders, and the D-Bus call below takes over the floating
  // `params`, so nothing here is freed.
  GVariant* params = g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, "", title.c_str(), escapedBody.c_str(),
                                   &actions, &hints, -1);
  auto* call = new PendingCall{this, std::move(answered)};
  // Waits at most 10000 ms for the reply; a timeout reaches `answered` as an error.
  g_dbus_connection_call(bus_, kService, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, cancel_, notifyAnswered, call);
}

void DesktopNotifications::notifyAnswered(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // Cancelled means the object may already be gone, so `self` is not touched and the callback is
  // not run.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    delete call;
    return;
  }
  if (!reply) {
    // Copied into a string because the error that owns the message is freed next.
    std::string text = error && error->message ? error->message : kUnavailableText;
    if (error) g_error_free(error);
    call->answered(refuse(text));
    delete call;
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  call->self->open_.insert(id);
  call->answered({});
  delete call;
}

void DesktopNotifications::serviceSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* signal, GVariant* params, gpointer data) {
  auto* self = static_cast<DesktopNotifications*>(data);
  std::string name = signal ? signal : "";
  // The type is checked first because `g_variant_get` needs a format that fits the value.
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // `&s` borrows the text from `params`, so `action` must not be freed.
    g_variant_get(params, "(u&s)", &id, &action);
    // The service's signals can concern other programs' notifications too, so unknown ids are
    // ignored.
    if (self->open_.contains(id) && action && std::string(action) == kDefaultAction && self->activated_)
      self->activated_();
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->open_.erase(id);
  }
}

}  // namespace velmora::desktop
