/*
 * Exercises the real hooks: the origin attribute is read back from a file on disk, and reveal
 * requests are caught on a private D-Bus session bus. FakeFileManager owns that bus and answers on
 * a thread of its own, so a test can make a blocking call and then look at what was recorded. The
 * tests steer the code through environment variables, which belong to the whole process, so each
 * reveal test sets up the bus address or switch it depends on.
 */
#include "core/attachments/open_hooks.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

TEST(MarkDownloaded, WritesTheOriginAttribute) {
  fs::path file = fs::current_path() / "mark-probe.txt";
  { std::ofstream(file) << "x"; }
  auto ok = markDownloaded(file, "mid:abc%40example.com");
  // User extended attributes depend on the file system under the working directory; where they are
  // not supported, the test is skipped instead of failing.
  if (!ok && (ok.error().text().find("not supported") != std::string::npos)) GTEST_SKIP() << "no user xattrs here";
  ASSERT_TRUE(ok) << ok.error().text();
  char buf[128] = {};
  // getxattr returns the length and adds no terminator, so the string below is built from exactly
  // n bytes.
  ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "mid:abc%40example.com");
  fs::remove(file);
  EXPECT_FALSE(markDownloaded(file, "mid:x"));  // gone: reported, not ignored
}

// The address names a socket that is not there, so no connection can be made. That still counts as
// success, because showing the file is an extra and not part of saving it.
TEST(Reveal, WithoutASessionBusDoesNothing) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_TRUE(revealInFileManager("/tmp/whatever"));
}

// A stand-in file manager on a private session bus that records what it was asked to show.
class FakeFileManager {
 public:
  // The bus must be up before the thread starts, since g_test_dbus_up sets the address that serve
  // connects to. The constructor then waits for ready_, so a test never calls before the service
  // has asked for its name.
  FakeFileManager() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { serve(); });
    while (!ready_) std::this_thread::yield();
  }
  // The loop is stopped and the thread joined before anything the thread uses is released. The bus
  // goes down last, because g_test_dbus_down waits for the shared session connection to be let go,
  // and serve drops its reference on the way out.
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // Returns a copy made under the lock, as the service thread may be appending at the same time.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void serve() {
    // GDBus delivers method calls to the context that is the thread default when the object is
    // registered. Without this push they would go to the global default context, which nobody runs
    // here.
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    // The handler is a plain C callback, so the lambda captures nothing and the object comes in
    // through the user data pointer.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          // The format allocates an iterator for the string array, which must be freed, but only
          // borrows the second string from params.
          g_variant_get(params, "(as&s)", &it, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_loop(it, "&s", &uri)) {
            std::lock_guard lock(fm->mu_);
            fm->shown_.push_back(uri);
          }
          g_variant_iter_free(it);
          // The reply goes out after the URIs are stored, so a caller that waits for it finds them
          // in shown().
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested; the other way round, a call could
    // arrive at the name and find no object.
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    // Set only after the name request has returned, as this releases the waiting constructor.
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    g_main_context_pop_thread_default(ctx_);
  }

  GTestDBus* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  // Guards shown_, which the service thread writes and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> shown_;
};

// Checks the switch in both positions against one fake. The hooks are built anew after the
// variable is set, so the test holds whether it is read on building or on calling.
TEST(Reveal, AsksTheFileManagerUnlessSwitchedOff) {
  FakeFileManager fm;
  ::unsetenv("VELMORA_NO_REVEAL");
  auto hooks = defaultOpenHooks();
  ASSERT_TRUE(hooks.reveal("/tmp/dir with space/a;b.pdf"));
  ASSERT_EQ(fm.shown().size(), 1u);
  // The path arrives as a file URI: the spaces become %20 and the semicolon %3B, while the slashes
  // stay.
  EXPECT_EQ(fm.shown()[0], "file:///tmp/dir%20with%20space/a%3Bb.pdf");

  ::setenv("VELMORA_NO_REVEAL", "1", 1);
  ASSERT_TRUE(defaultOpenHooks().reveal("/tmp/other.pdf"));
  // Still the one entry from before: the second call succeeded without reaching the file manager.
  EXPECT_EQ(fm.shown().size(), 1u);
}

// Here the connection works but no one owns the file manager's name, a different path from the
// unreachable bus above with the same result.
TEST(Reveal, ABusWithoutAFileManagerIsNotAnError) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  EXPECT_TRUE(revealInFileManager("/tmp/x.pdf"));
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
