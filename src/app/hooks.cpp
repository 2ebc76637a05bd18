/*
 * Joins the start-up, window and exit steps to the subsystems that do the work. Many hooks forward
 * their arguments unchanged. The others give an empty answer, which callers can handle as they
 * would a real one: no plug-in, no handler, no messages, no failure. Stopping terminals takes two
 * steps, starting the kills and then a wait of up to three seconds, and the thread decides whether
 * both happen in one call.
 */
#include "app/hooks.h"

#include "app/navigation_guard.h"
#include "app/window_icon.h"
#include "framework/desktop/dialog_plugin.h"
#include "framework/desktop/shell_plugin.h"

#include "app/background_mode.h"
#include "app/cli/cli_bin_dir.h"
#include "app/cli/command_line.h"
#include "app/second_launch.h"
#include "common/storage/checksum_repair.h"
#include "common/storage/sql_plugin.h"
#include "config/settings_watcher.h"
#include "terminal/launch_args.h"
#include "terminal/pty_session.h"
#include "terminal/terminal_snapshot.h"
#include "updates/updater.h"

namespace qm::app::hooks {

bool cli_print_info(const std::vector<std::string>& args) { return app::cli_print_info(args); }
void queue_first_launch(const std::vector<std::string>& args) { app::queue_first_launch(args); }
// Passes show_main_window along as a callback; nothing is shown by this call itself.
std::optional<fw::Plugin> single_instance_plugin(const std::vector<std::string>& args) {
  return app::make_single_instance_plugin(args, app::show_main_window);
}
std::optional<fw::Plugin> shell_plugin() { return fw::shell_plugin(); }
std::optional<fw::Plugin> navigation_guard_plugin() { return app::navigation_guard_plugin(); }
std::optional<fw::Plugin> dialog_plugin() { return fw::dialog_plugin(); }
std::optional<fw::Plugin> migration_checksums_plugin() { return storage::migration_checksums_plugin(); }
std::optional<fw::Plugin> sql_plugin() { return storage::quillmere_sql_plugin(); }
std::optional<fw::SchemeHandler> test_frame_handler() { return std::nullopt; }
void install_ready_update(const std::string& update_public_key) { updates::install_ready_update(update_public_key); }
void warm_cli_bin_dir() { app::warm_cli_bin_dir(); }
// Installs a callback instead of a path, so the folder is looked up when the terminal code asks
// for it, not at this point.
void install_launcher_folder_source() {
  terminal::set_launcher_folder_source([]() -> std::optional<std::string> {
    auto dir = app::find_cli_bin_dir();
    // With no folder found the source answers nothing rather than an empty string, which could be
    // taken for a path.
    if (!dir) return std::nullopt;
    return dir->string();
  });
}
// The result is dropped on purpose: when the three seconds run out, the exit goes on regardless.
void wait_for_sessions_stopped() { (void)terminal::wait_sessions_stopped(std::chrono::seconds(3)); }

std::vector<std::string> claude_config_dirs_and_remove_agent_hooks(const std::filesystem::path&) { return {}; }
std::vector<std::string> disconnect_all_agents(const std::filesystem::path&) { return {}; }
void install_crash_handler(const fw::App&) {}
void start_watchdog(const fw::App&) {}
void write_settings_schema(const fw::App& app) { config::write_settings_schema(app); }
void start_plugins_startup_thread(const fw::App&) {}
void set_documents_app_handle(const fw::App&) {}
void start_scheduler(const fw::App&) {}
void apply_window_icon(const fw::App& app, const std::string& label) { app::apply_window_icon(app, label); }
// On the main thread this returns once the stop has been requested, so the window loop is not held
// up; wait_for_sessions_stopped can do the waiting later.
void stop_all_sessions(const fw::App& app) {
  terminal::stop_all_sessions();
  // Off the main thread (the quit fallback, just before exit) the kills are
  // waited for, so the exit does not cut them short.
  if (!app.on_main_thread()) (void)terminal::wait_sessions_stopped(std::chrono::seconds(3));
}
Status snapshot_terminal_sessions(const fw::App& app) { return terminal::snapshot_terminal_sessions(app); }
// Nothing here means that no failure is reported, so a caller reads it as success.
std::optional<std::string> close_dock_registry(const fw::App&) { return std::nullopt; }
bool is_update_ready() { return updates::is_update_ready(); }
void release_docked_windows(const fw::App&) {}
void close_app_sessions(const fw::App&) {}
std::optional<std::string> current_gateway_url() { return std::nullopt; }

}  // namespace qm::app::hooks
