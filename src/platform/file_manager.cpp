/*
 * Tries the session bus first and falls back to opening the containing folder when that fails for
 * any reason. The bus attempt needs a configured bus, a connection and a reply to ShowItems, and
 * only a missing reply is logged. Both routes start from the same path: the bus gets it as a
 * percent-encoded URI, the fallback gets its parent folder.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.h"
#include "core/text.h"
#include "platform/open_external.h"

namespace qm::platform {
namespace {
// The call is synchronous, so a silent file manager can hold the calling thread this long before
// the fallback runs.
constexpr int kCallTimeoutMs = 5000;

// GLib would otherwise autolaunch a bus (dbus-launch) when none is set.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus, where GLib also looks
  // when no address is set.
  std::string socket = std::string(runtime) + "/bus";
  return ::access(socket.c_str(), F_OK) == 0;
}

bool show_items_over_dbus(const std::string& path) {
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  std::string uri = file_uri(path);
  // The "^as" format reads a null-terminated array, so the closing nullptr is required.
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) {
      log_line("files", std::string("file manager did not answer ShowItems: ") + error->message);
      g_error_free(error);
    }
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  // Trailing separators do not make a name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/home/me/docs/" is trimmed to "/home/me/docs" and gives "/home/me"; "/docs" has its only
  // slash at 0 and gives "/".
  slash = trimmed.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return trimmed.substr(0, slash);
}
}  // namespace

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  // Works on bytes, not characters: a space becomes %20 and each byte of a UTF-8 sequence is
  // encoded separately.
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) out += static_cast<char>(c);
    else {
      out += '%';
      append_hex_byte(out, c, true);
    }
  }
  return out;
}

Status show_in_file_manager(const std::string& path) {
  if (show_items_over_dbus(path)) return {};
  return open_with_default_program(parent_folder(path));
}

}  // namespace qm::platform
