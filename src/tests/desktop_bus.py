"""The desktop's side of the session bus for the desktop program's display tests.

`NotificationServer` owns org.freedesktop.Notifications on the session bus, as a desktop's
notification daemon does, records every notification asked for (title, body, actions, hints) and
can invoke a notification's default action the way a click does. `LauncherEntries` records the
launcher-entry updates (com.canonical.Unity.LauncherEntry Update) broadcast on the bus. Both run on
a GLib main loop of their own in a background thread; run with Debian's Python (python3-gi).
"""
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
CLOSED_BY_USER = 2


class _BusThread:
    """A private connection to the session bus served by its own main loop."""

    def __init__(self):
        self._ready = threading.Event()
        self._lock = threading.Lock()
        self._loop = None
        self.connection = None
        threading.Thread(target=self._run, daemon=True).start()
        if not self._ready.wait(10):
            raise RuntimeError("the session bus could not be reached")

    def _run(self):
        context = GLib.MainContext.new()
        context.push_thread_default()
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                 Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self._loop = GLib.MainLoop.new(context, False)
        self._started()
        self._loop.run()

    def _started(self):
        self._ready.set()

    def stop(self):
        if self._loop:
            self._loop.quit()


class NotificationServer(_BusThread):
    def __init__(self):
        self.notes = []
        self._owned = threading.Event()
        super().__init__()
        if not self._owned.wait(10):
            raise RuntimeError("could not own " + NOTIFICATIONS)

    def _started(self):
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML).interfaces[0]
        self.connection.register_object(NOTIFICATIONS_PATH, info, self._call, None, None)
        Gio.bus_own_name_on_connection(self.connection, NOTIFICATIONS, Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: self._owned.set(), None)
        self._ready.set()

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body", "sound"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "velmora", "1", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
            self.close(params.unpack()[0])
        elif method == "Notify":
            app, replaces, icon, title, body, actions, hints, timeout = params.unpack()
            with self._lock:
                note_id = len(self.notes) + 1
                self.notes.append({"id": note_id, "sender": sender, "app": app, "title": title, "body": body,
                                   "actions": actions, "hints": hints})
            invocation.return_value(GLib.Variant("(u)", (note_id,)))

    def recorded(self):
        with self._lock:
            return list(self.notes)

    def _emit(self, name, signature, values):
        self.connection.emit_signal(None, NOTIFICATIONS_PATH, NOTIFICATIONS, name, GLib.Variant(signature, values))

    def click(self, note_id):
        """What a click on the notification's body does: the default action, then it closes."""
        self._emit("ActionInvoked", "(us)", (note_id, "default"))
        self.close(note_id)

    def close(self, note_id):
        self._emit("NotificationClosed", "(uu)", (note_id, CLOSED_BY_USER))


class LauncherEntries(_BusThread):
    def __init__(self):
        self.updates = []
        super().__init__()

    def _started(self):
        self.connection.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                                         Gio.DBusSignalFlags.NONE, self._update)
        self._ready.set()

    def _update(self, connection, sender, path, interface, signal, params):
        app, props = params.unpack()
        with self._lock:
            self.updates.append((app, props))

    def recorded(self):
        with self._lock:
            return list(self.updates)
