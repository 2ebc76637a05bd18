// Tray icons through Ayatana AppIndicator (StatusNotifierItem over D-Bus).
// AppIndicator quietly falls back to an X11 tray icon that nothing shows when
// no StatusNotifierWatcher runs, so the watcher is asked for first and its
// absence is a failure the caller can tell the user about.
//
// A StatusNotifierItem always opens its menu on a click and reports no clicks
// on the icon itself, so `menu_on_left_click` and `on_icon` have nothing to act on here.
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <thread>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/gtk/gtk_host_impl.h"

namespace qm::fw {

namespace {
using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kNoTray =
    "No system tray is available (nothing on the session bus answers as StatusNotifierWatcher), "
    "so Quillmere cannot keep running in the background";
constexpr auto kBusWait = 3s;                // for the session bus to answer at all
constexpr guint kRegisterWaitMs = 5000;      // for a tray host to take one indicator
constexpr int kRegisterAttempts = 3;         // indicators made before giving up

// The session bus, connected once and then held for the host's life. GLib
// shares one connection per process and finalizes it when its last holder
// lets go; a g_bus_get() racing that (AppIndicator makes its own) can be
// handed the dying connection and never register. Held, it never dies. A bus
// that does not answer yet is asked again until the deadline.
GDBusConnection* held_session_bus(GtkHost::Impl& impl) {
  if (impl.session_bus) return impl.session_bus;
  const auto deadline = std::chrono::steady_clock::now() + kBusWait;
  for (;;) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      impl.session_bus = bus;
      return bus;
    }
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    if (std::chrono::steady_clock::now() >= deadline) {
      log_line("tray", "no session bus: " + why);
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Whether a StatusNotifierWatcher owns its name on the session bus (asked with a short limit).
bool tray_watcher_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<GtkTrayRec*>(data);
  for (const auto& [widget, id] : tray->items) {
    if (widget != GTK_WIDGET(item)) continue;
    App app = tray->host->app();
    // Copy: the handler may remove this very tray.
    auto handler = tray->config.on_menu;
    std::string item_id = id;
    if (app && handler) handler(app, item_id);
    return;
  }
}

// The icon goes to a private folder as "<name>.png", where AppIndicator finds it by name.
Result<std::pair<std::string, std::string>> write_icon(const std::string& name, const std::string& png) {
  auto runtime = TRY(runtime_dir());
  auto folder = runtime / "tray-icons";
  TRY_STATUS(ensure_dir(folder));
  TRY_STATUS(atomic_write_file(folder / (name + ".png"), png, {.temp_pattern = {}, .new_mode = 0600}));
  return std::pair{folder.string(), name};
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<GtkTrayRec*>(data)->registered = connected;
}

void drop_indicator(GtkTrayRec* tray) {
  if (!tray->indicator) return;
  if (tray->changed_handler) g_signal_handler_disconnect(tray->indicator, tray->changed_handler);
  tray->changed_handler = 0;
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(tray->indicator);
  tray->indicator = nullptr;
  tray->registered = false;
}

gboolean on_register_deadline(gpointer data);

// A new indicator for the tray. Each gets its own name: an earlier one that
// is still going away may hold its bus path for a moment.
Status make_indicator(GtkTrayRec* tray) {
  std::string id = "quillmere-" + tray->config.id;
  if (tray->attempts > 0) id += "-" + std::to_string(tray->attempts);
  ++tray->attempts;
  tray->indicator = tray->icon_folder.empty()
                        ? app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                        : app_indicator_new_with_path(id.c_str(), tray->icon_name.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                      tray->icon_folder.c_str());
  if (!tray->indicator) return fail("the tray icon could not be created");
  tray->changed_handler = g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                           G_CALLBACK(on_connection_changed), tray);
  app_indicator_set_title(tray->indicator, tray->config.tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->deadline_source = g_timeout_add(kRegisterWaitMs, on_register_deadline, tray);
  return {};
}

// A tray host answers within moments. One that did not take the icon in time
// gets a fresh indicator; after the last try the tray is given up and its
// owner told why.
gboolean on_register_deadline(gpointer data) {
  auto* tray = static_cast<GtkTrayRec*>(data);
  tray->deadline_source = 0;
  if (tray->registered) return G_SOURCE_REMOVE;
  drop_indicator(tray);
  if (tray->attempts < kRegisterAttempts) {
    log_line("tray", "the tray did not take the icon in time; trying again");
    if (make_indicator(tray)) return G_SOURCE_REMOVE;
  }
  log_line("tray", kNoTray);
  GtkHost::Impl* host = tray->host;
  App app = host->app();
  auto failed = tray->config.on_failed;
  host->remove_tray(tray->config.id);  // `tray` is gone after this
  if (app && failed) failed(app, kNoTray);
  return G_SOURCE_REMOVE;
}
}  // namespace

Status GtkHost::Impl::add_tray(TrayConfig config) {
  if (trays.contains(config.id)) return {};
  GDBusConnection* bus = held_session_bus(*this);
  if (!bus || !tray_watcher_present(bus)) return fail(kNoTray);
  auto tray = std::make_unique<GtkTrayRec>();
  tray->host = this;
  tray->config = std::move(config);
  if (!tray->config.icon_png.empty()) {
    auto written = write_icon("quillmere-" + tray->config.id, tray->config.icon_png);
    if (!written) return fail("the tray icon could not be written: " + written.error().message);
    std::tie(tray->icon_folder, tray->icon_name) = *written;
  }
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : tray->config.menu) {
    GtkWidget* widget =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    if (!item.separator) {
      tray->items.emplace_back(widget, item.id);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), tray.get());
    }
  }
  gtk_widget_show_all(tray->menu);
  if (auto made = make_indicator(tray.get()); !made) {
    g_object_unref(tray->menu);
    return made;
  }
  std::string id = tray->config.id;
  trays.emplace(std::move(id), std::move(tray));
  return {};
}

void GtkHost::Impl::remove_tray(const std::string& id) {
  auto node = trays.extract(id);
  if (node.empty()) return;
  GtkTrayRec* tray = node.mapped().get();
  if (tray->deadline_source) g_source_remove(tray->deadline_source);
  tray->deadline_source = 0;
  drop_indicator(tray);
  for (auto& [widget, item_id] : tray->items) g_signal_handlers_disconnect_by_data(widget, tray);
  g_object_unref(tray->menu);
  // A menu handler may be running right now (removing its own tray): free afterwards.
  auto* owned = node.mapped().release();
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<GtkTrayRec*>(p);
        return G_SOURCE_REMOVE;
      },
      owned);
}

}  // namespace qm::fw
