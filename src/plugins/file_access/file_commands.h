#pragma once
// The page's file-access commands (workspace sync, the three approval
// commands, the access mode and forgetting an application), the start-up
// step that restores file access from the plug-in settings, and the wiring of
// the gateway's file scope and file tools.
#include <filesystem>
#include <vector>

#include "core/result.h"
#include "framework/command.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/settings/plugins_page.h"

namespace qm::plugins {

std::vector<fw::CommandEntry> file_access_commands(const PluginsPage& page);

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
