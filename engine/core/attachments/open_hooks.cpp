/*
 * Supplies the default mark and reveal operations for a saved attachment. Marking writes an
 * extended attribute on the file; revealing is a blocking D-Bus call to the session's file
 * manager, and counts as done when there is nobody to ask. GLib results are held by unique_ptrs
 * whose deleters call the matching free function, so early returns release them.
 */
#include "core/attachments/open_hooks.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora {
namespace {

constexpr const char* kOriginAttribute = "user.xdg.origin.url";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
  void operator()(char* p) const { g_free(p); }
};

bool nobodyListening(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

Status markDownloaded(const std::string& path, const std::string& origin) {
  // Acts on the path itself rather than on a link's target; flags of 0 let it create the attribute
  // or replace an existing one.
  if (::lsetxattr(path.c_str(), kOriginAttribute, origin.data(), origin.size(), 0) != 0)
    return fail(Error{fmt::format("mark {} as downloaded: {}", path, std::strerror(errno))});
  return {};
}

Status revealInFileManager(const std::string& path) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
  std::unique_ptr<GError, GErrorFree> err{raw};
  if (!bus) return {};  // no desktop session: nothing to reveal in

  // GLib needs the error pointer to be null on entry, and err already owns any earlier error, so
  // raw is cleared before each reuse.
  raw = nullptr;
  std::unique_ptr<char, GFree> uri{g_filename_to_uri(path.c_str(), nullptr, &raw)};
  err.reset(raw);
  if (!uri) return fail(Error{fmt::format("reveal {}: {}", path, err->message)});

  const char* uris[] = {uri.get(), nullptr};
  raw = nullptr;
  // Arguments are typed D-Bus values, never a command line, so the path cannot be misread.
  std::unique_ptr<GVariant, GVariantUnref> reply{g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw)};
  err.reset(raw);
  if (reply) return {};
  // Nobody owning the bus name counts as success; other failures, such as passing the 5000 ms
  // limit, are reported.
  if (nobodyListening(err.get())) return {};
  return fail(Error{fmt::format("reveal {}: {}", path, err->message)});
}

OpenHooks defaultOpenHooks() {
  OpenHooks hooks{markDownloaded, revealInFileManager};
  if (const char* v = std::getenv("VELMORA_NO_REVEAL"); v && std::string_view(v) == "1")
    hooks.reveal = [](const std::string&) -> Status { return {}; };
  return hooks;
}

}  // namespace velmora
