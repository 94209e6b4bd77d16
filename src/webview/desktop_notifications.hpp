#pragma once
// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications). Each one names the program's desktop entry, plays the sound
// theme's new-mail sound when a sound is wanted (and asks for silence otherwise), and carries a
// default action: clicking it runs `activated`, which brings the mail window forward.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/error_text.hpp"

namespace velmora::desktop {

// The sound theme's name for the alert the pages ask for by their own name ("Ping"): the
// program has a single alert sound, the one for arriving mail.
inline constexpr const char* kNewMailSoundName = "message-new-email";

class DesktopNotifications {
 public:
  // `bus` may be null (no session bus): every notification is then refused. `desktopEntry` is the
  // desktop file's name without ".desktop". `activated` runs on the user-interface thread.
  DesktopNotifications(GDBusConnection* bus, std::string appName, std::string desktopEntry,
                       std::function<void()> activated);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Asks the service to show one notification; `sound` is the page's sound name, or nothing for
  // silence. `answered` gets the outcome once the service has answered.
  void show(const std::string& title, const std::string& body, const std::optional<std::string>& sound,
            std::function<void(Done)> answered);

 private:
  static void notifyAnswered(GObject* bus, GAsyncResult* result, gpointer call);
  static void serviceSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                            const gchar* signal, GVariant* params, gpointer self);

  GDBusConnection* bus_ = nullptr;
  std::string appName_;
  std::string desktopEntry_;
  std::function<void()> activated_;
  GCancellable* cancel_ = nullptr;
  guint actionSubscription_ = 0;
  guint closedSubscription_ = 0;
  // The service's ids of our notifications still on screen: the service's signals go to every
  // client, and only our own notifications' clicks concern us.
  std::set<guint32> open_;
};

}  // namespace velmora::desktop
