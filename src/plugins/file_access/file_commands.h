#pragma once
// The page's file-access commands (workspace sync, the three approval
// commands, the access mode and forgetting an application), the start-up
// step that restores file access from the plug-in settings, and what the
// gateway reads of file access.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/command.h"
#include "plugins/file_access/approvals.h"
#include "plugins/file_access/file_access_state.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/settings/plugins_page.h"

namespace qm::plugins {

// The commands' bodies: only the main window may call them. Those that change
// the page answer its whole state.
Result<fw::json> sync_workspace(fw::CommandContext& ctx, std::vector<TerminalFileScope> terminals,
                                const std::vector<std::string>& dirty_paths);
Result<fw::json> mark_request_seen(fw::CommandContext& ctx, const std::string& request_id);
Result<fw::json> reply_to_consent(const PluginsPage& page, fw::CommandContext& ctx, const std::string& request_id,
                                  ConsentDecision decision);
Result<fw::json> reply_to_path_permission(fw::CommandContext& ctx, const std::string& request_id,
                                          PathDecision decision);
Result<fw::json> set_files_access(const PluginsPage& page, fw::CommandContext& ctx, const std::string& mode);
Result<fw::json> forget_app(const PluginsPage& page, fw::CommandContext& ctx, const std::string& id,
                            const std::string& project_id);
// "always" | "session" | "deny", and "deny" | "file" | "folder".
Result<ConsentDecision> read_consent_decision(const fw::json& value);
Result<PathDecision> read_path_decision(const fw::json& value);

// The plug-in data folder: "plugins" in the application-data folder.
Result<std::filesystem::path> plugin_data_dir();

// Start-up: a detached thread restores the switch, "always" and the app
// grants from the settings, then installs the bridge when something uses it.
void start_plugins_startup_thread(const fw::App& app);

// Switches the process's file access under its lock (a poisoned lock changes
// nothing): connecting agents turns it on, disconnecting them turns it off.
void set_process_file_access_enabled(bool enabled);

// What the gateway reads of file access: scope lookup, file tools, mode.
void add_file_access(GatewayNeighbours& neighbours);

}  // namespace qm::plugins
