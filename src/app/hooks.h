#pragma once
// Start-up steps that belong to subsystems built elsewhere. Each is a named
// hook that its owner fills; until then it does nothing (and reports nothing).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace qm::app::hooks {

// Command line (before any window): prints help or version and answers true.
bool cli_print_info(const std::vector<std::string>& args);
// Queues the first launch's request, reporting a refused command line.
void queue_first_launch(const std::vector<std::string>& args);
// Framework plug-ins, in registration order; nothing while their owner is not built.
std::optional<fw::Plugin> single_instance_plugin(const std::vector<std::string>& args);
std::optional<fw::Plugin> shell_plugin();
std::optional<fw::Plugin> navigation_guard_plugin();
std::optional<fw::Plugin> dialog_plugin();
std::optional<fw::Plugin> migration_checksums_plugin();
std::optional<fw::Plugin> sql_plugin();
// The "test-frame" URI scheme's handler.
std::optional<fw::SchemeHandler> test_frame_handler();
// On exit: starts a ready and verified update.
void install_ready_update(const std::string& update_public_key);
// Gives the terminals the launcher folder for their PATH (before any can spawn).
void install_launcher_folder_source();
// On exit: waits (bounded) for the terminal kills already started.
void wait_for_sessions_stopped();
// Warms the launcher folder lookup (background thread).
void warm_cli_bin_dir();

// Agent configuration clean-up (hooks, session plug-ins, status line, MCP entries).
std::vector<std::string> claude_config_dirs_and_remove_agent_hooks(const std::filesystem::path& home);
std::vector<std::string> disconnect_all_agents(const std::filesystem::path& plugin_data_dir);

// Diagnostics.
void install_crash_handler(const fw::App& app);
void start_watchdog(const fw::App& app);
// Settings schema and watcher.
void write_settings_schema(const fw::App& app);
// Plug-in start-up thread: grants, bridge script, catalogue.
void start_plugins_startup_thread(const fw::App& app);
// Documents.
void set_documents_app_handle(const fw::App& app);
// Scheduled tasks: opens its store, manages it and starts its loop.
void start_scheduler(const fw::App& app);
// Window icons.
void apply_window_icon(const fw::App& app, const std::string& label);
// Terminal sessions: the close path and the quit fallback.
void stop_all_sessions(const fw::App& app);
Status snapshot_terminal_sessions(const fw::App& app);
// Desktop apps: gives docked windows back; the failure text when some could not be.
std::optional<std::string> close_dock_registry(const fw::App& app);
// Updater: whether a verified update waits to be installed.
bool is_update_ready();
// Desktop apps, at exit.
void release_docked_windows(const fw::App& app);
void close_app_sessions(const fw::App& app);
// Plug-in gateway: its URL ("http://127.0.0.1:<port>") while it runs.
std::optional<std::string> current_gateway_url();

}  // namespace qm::app::hooks
