// Shows one desktop notification the way the program does (DesktopNotifications on the session
// bus) and ends once the service has answered: 0 when it took the notification, 1 with the
// service's reason on standard error otherwise. Usage: notify_probe TITLE BODY
#include <gio/gio.h>

#include <cstdio>
#include <optional>

#include "webview/desktop_notifications.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TITLE BODY\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 1;
  {
    velmora::desktop::DesktopNotifications notifications(bus, "Brisel", "dev.velmora.local", [] {});
    notifications.show(argv[1], argv[2], std::nullopt, [&](velmora::desktop::Done done) {
      if (done) status = 0;
      else std::fprintf(stderr, "refused: %s\n", done.error().c_str());
      g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  g_object_unref(bus);
  return status;
}
