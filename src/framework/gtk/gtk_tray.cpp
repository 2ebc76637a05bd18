// Tray icons through Ayatana AppIndicator (StatusNotifierItem over D-Bus).
// AppIndicator quietly falls back to an X11 tray icon that nothing shows when
// no StatusNotifierWatcher runs, so the watcher is asked for first and its
// absence is a failure the caller can tell the user about.
//
// A StatusNotifierItem always opens its menu on a click and reports no clicks
// on the icon itself, so `menu_on_left_click` and `on_icon` have nothing to act on here.
#include <libayatana-appindicator/app-indicator.h>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "framework/gtk/gtk_host_impl.h"

namespace qm::fw {

namespace {
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kNoTray =
    "No system tray is available (nothing on the session bus answers as StatusNotifierWatcher), "
    "so Quillmere cannot keep running in the background";

// Whether a StatusNotifierWatcher owns its name on the session bus (asked with a short limit).
bool tray_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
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
}  // namespace

Status GtkHost::Impl::add_tray(TrayConfig config) {
  if (trays.contains(config.id)) return {};
  if (!tray_watcher_present()) return fail(kNoTray);
  auto tray = std::make_unique<GtkTrayRec>();
  tray->host = this;
  std::string indicator_id = "quillmere-" + config.id;
  std::string icon_folder, icon_name;
  if (!config.icon_png.empty()) {
    auto written = write_icon(indicator_id, config.icon_png);
    if (!written) return fail("the tray icon could not be written: " + written.error().message);
    std::tie(icon_folder, icon_name) = *written;
  }
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : config.menu) {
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
  tray->indicator = icon_folder.empty()
                        ? app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                        : app_indicator_new_with_path(indicator_id.c_str(), icon_name.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (!tray->indicator) {
    g_object_unref(tray->menu);
    return fail("the tray icon could not be created");
  }
  app_indicator_set_title(tray->indicator, config.tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->config = std::move(config);
  std::string id = tray->config.id;
  trays.emplace(std::move(id), std::move(tray));
  return {};
}

void GtkHost::Impl::remove_tray(const std::string& id) {
  auto node = trays.extract(id);
  if (node.empty()) return;
  GtkTrayRec* tray = node.mapped().get();
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(tray->indicator);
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
