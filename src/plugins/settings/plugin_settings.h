#pragma once
// The plug-in settings store: "settings.json" in the plug-in data folder. It
// records which catalogue plug-ins are enabled, whether the user connected the
// plug-ins to the agents, the file-access mode and the applications allowed
// per project. One store for every plug-in area: add operations here, not
// beside it.
//
// Every operation takes the plug-in data folder first and reads the file whole
// (there is no cache). The changing operations run load, change and save under
// one process-wide lock, which is not re-entrant: callers must not hold it, and
// nothing here calls another locked operation. The file-access lock may be held
// while this one is taken, never the reverse. A successful save of the
// operations that change what agents may see advances `catalog_revision` (one
// counter for the whole gateway, see plugin_gateway.h) while the lock is held.
//
// Readers that answer a default ("ask", false, empty) never report an
// unreadable file; the changing operations report it and write nothing, so a
// damaged file is never overwritten by them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "plugins/catalogue/app.h"
#include "plugins/catalogue/catalogue.h"

namespace qm::plugins {

struct AppGrant {
  std::string app;
  std::string project_id;  // "projectId" in JSON
  bool operator==(const AppGrant&) const = default;
};

struct PluginSettings {
  std::vector<std::string> enabled;
  bool agents_connected = false;
  bool files_enabled = false;   // mode "always"
  bool files_declined = false;  // mode "off"
  std::vector<AppGrant> app_grants;
};

// Strict reading: duplicate or wrongly typed members, or a grant without
// "app"/"projectId", make the text unreadable; unknown members are ignored.
Result<PluginSettings> parse_plugin_settings(std::string_view text);
// Two-space indented, members in their declared order, no trailing newline.
std::string serialize_plugin_settings(const PluginSettings& settings);

// The caller holds the lock (see settings_lock()).
Result<PluginSettings> load_plugin_settings(const std::filesystem::path& folder);
Status save_plugin_settings(const std::filesystem::path& folder, const PluginSettings& settings);

// Defaults on an unreadable file.
std::vector<AppGrant> load_app_grants(const std::filesystem::path& folder);
std::vector<std::string> load_enabled_plugin_ids(const std::filesystem::path& folder);
std::string plugin_file_access_mode(const std::filesystem::path& folder);  // "always" | "ask" | "off"
bool plugin_files_enabled(const std::filesystem::path& folder);
bool plugin_files_not_off(const std::filesystem::path& folder);
bool load_agents_connected(const std::filesystem::path& folder);

// The catalogue rows of the enabled ids, in the file's order (ids not in the
// catalogue are skipped); empty on an unreadable file.
std::vector<CatalogueRow> enabled_plugin_ids(const std::filesystem::path& folder);

// Changing operations.
// "Unknown plugin" for an id outside the catalogue; re-enabling moves it last.
Status set_plugin_enabled(const std::filesystem::path& folder, std::string_view id, bool enabled);
Status set_app_grant(const std::filesystem::path& folder, const AppGrant& grant, bool granted);
Status set_agents_connected(const std::filesystem::path& folder);  // never advances the counter
Status clear_agents_connected(const std::filesystem::path& folder);
// `mode` is one of "always", "ask", "off" (the caller refused anything else).
Status set_plugin_file_access_mode(const std::filesystem::path& folder, std::string_view mode);

// The key an app's grant is stored under: its id when it is one of the
// discovered apps, else the id, "#" and 12 hex digits of a digest of its
// progId and executable (ASCII-lowered), so editing an added app's program
// invalidates earlier grants.
std::string app_consent_key(const App& app, const std::vector<App>& discovered);

}  // namespace qm::plugins
