/*
 * Keeps the plug-in choices by turning the whole settings file into a PluginSettings value and
 * back. Changes go through update(), which loads the value, lets a lambda edit it, saves it and,
 * where asked, advances catalog_revision. Lookups go through read_or(), which passes the loaded
 * value to a lambda or answers a fallback. Both hold the same lock while the lambda runs, so a
 * lambda must not call another operation that takes it. load_plugin_settings and
 * save_plugin_settings take no lock themselves, which is what lets the two helpers use them.
 */
#include "plugins/settings/plugin_settings.h"

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/sha256.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "platform/fs_at.h"
#include "platform/outside_file.h"
#include "plugins/gateway/plugin_gateway.h"

namespace qm::plugins {
using fw::json;
using fw::sorted_json;

namespace {

// Taken over unchanged after a holder failed: the file, not memory, is the state.
std::mutex& settings_mutex() {
  // Allocated once and never freed, so the mutex still exists for code that runs during static
  // destruction.
  static auto* m = new std::mutex;
  return *m;
}

std::filesystem::path settings_path(const std::filesystem::path& folder) { return folder / "settings.json"; }

std::string type_error(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

// One entry that is not a string fails the whole list; the message names the member, not the
// entry.
Result<std::vector<std::string>> read_strings(const sorted_json& value, std::string_view key) {
  if (!value.is_array()) return fail(type_error(key, "a sequence"));
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return fail(type_error(key, "a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// No conversion: 0, 1 or "true" in place of a boolean is an error.
Result<bool> read_flag(const sorted_json& value, std::string_view key) {
  if (!value.is_boolean()) return fail(type_error(key, "a boolean"));
  return value.get<bool>();
}

Result<PluginSettings> load_locked(const std::filesystem::path& folder) { return load_plugin_settings(folder); }

// Load, change, save, then advance the counter when asked; all under the lock.
template <class Change>
Status update(const std::filesystem::path& folder, bool advance, Change&& change) {
  // Held until return, so no other change can slip in between the load and the save and get lost.
  std::lock_guard lock(settings_mutex());
  PluginSettings settings = TRY(load_locked(folder));
  // A lambda that answers false had nothing to change: the call succeeds without writing the file
  // or advancing the counter.
  if (!change(settings)) return {};
  TRY_STATUS(save_plugin_settings(folder, settings));
  // Comes after the save, so whoever sees the new count also finds the new file; a failed save has
  // already returned and leaves the count alone.
  if (advance) catalog_revision.fetch_add(1);
  return {};
}

// The fallback stands in only for a failed load. A missing file loads as default settings and
// still goes through `read`. The result is returned by value because the settings it was read from
// end with this call.
template <class T, class Read>
T read_or(const std::filesystem::path& folder, T fallback, Read&& read) {
  std::lock_guard lock(settings_mutex());
  auto settings = load_locked(folder);
  if (!settings) return fallback;
  return read(*settings);
}

}  // namespace

// Members that are absent keep the defaults of PluginSettings, so "{}" is a valid file. Unknown
// members are not carried in the result, so the next save drops them.
Result<PluginSettings> parse_plugin_settings(std::string_view text) {
  auto parsed = parse_json_strict<sorted_json>(text, {.max_depth = 64, .refuse_bom = true});
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_object()) return fail("invalid type: expected struct PluginSettings");
  PluginSettings out;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "enabled") {
      out.enabled = TRY(read_strings(value, key));
    } else if (key == "agents_connected") {
      out.agents_connected = TRY(read_flag(value, key));
    } else if (key == "files_enabled") {
      out.files_enabled = TRY(read_flag(value, key));
    } else if (key == "files_declined") {
      out.files_declined = TRY(read_flag(value, key));
    } else if (key == "app_grants") {
      if (!value.is_array()) return fail(type_error(key, "a sequence"));
      for (const auto& g : value) {
        if (!g.is_object()) return fail(type_error(key, "struct AppGrant"));
        auto app = g.find("app");
        auto project = g.find("projectId");
        // Both members must be known to exist before either iterator is dereferenced below.
        if (app == g.end()) return fail("missing field `app`");
        if (project == g.end()) return fail("missing field `projectId`");
        if (!app->is_string()) return fail(type_error("app", "a string"));
        if (!project->is_string()) return fail(type_error("projectId", "a string"));
        out.app_grants.push_back({app->get<std::string>(), project->get<std::string>()});
      }
    }
  }
  return out;
}

std::string serialize_plugin_settings(const PluginSettings& s) {
  json out;
  out["enabled"] = s.enabled;
  out["agents_connected"] = s.agents_connected;
  out["files_enabled"] = s.files_enabled;
  out["files_declined"] = s.files_declined;
  // Set before the loop so that the member is written as [] even when there are no grants.
  out["app_grants"] = json::array();
  for (const auto& g : s.app_grants) out["app_grants"].push_back({{"app", g.app}, {"projectId", g.project_id}});
  // With the `replace` handler a string that is not valid UTF-8 is written with replacement
  // characters; the default handler would throw from here.
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

// Only a missing file counts as "nothing saved yet". Any other read failure stays an error, which
// keeps update() from saving defaults over settings it could not read.
Result<PluginSettings> load_plugin_settings(const std::filesystem::path& folder) {
  auto text = platform::read_outside_file(settings_path(folder), {.follow_links = false});
  if (!text) {
    int err = text.error().errno_value;
    if (err == ENOENT) return PluginSettings{};
    // An errno of 0 means the failure did not come with a system error, so the reader's own
    // message is used.
    return fail(err ? os_error_sentence(err) : text.error().message);
  }
  return parse_plugin_settings(*text);
}

Status save_plugin_settings(const std::filesystem::path& folder, const PluginSettings& settings) {
  auto written = write_file_atomically(settings_path(folder), serialize_plugin_settings(settings));
  if (!written) {
    const Error& e = written.error();
    return fail(e.os_text());
  }
  return {};
}

std::vector<AppGrant> load_app_grants(const std::filesystem::path& folder) {
  return read_or(folder, std::vector<AppGrant>{}, [](const PluginSettings& s) { return s.app_grants; });
}

std::vector<std::string> load_enabled_plugin_ids(const std::filesystem::path& folder) {
  return read_or(folder, std::vector<std::string>{}, [](const PluginSettings& s) { return s.enabled; });
}

// files_enabled is tested first: a file with both flags set reads as "always", one with neither as
// "ask".
std::string plugin_file_access_mode(const std::filesystem::path& folder) {
  return read_or(folder, std::string("ask"), [](const PluginSettings& s) -> std::string {
    if (s.files_enabled) return "always";
    return s.files_declined ? "off" : "ask";
  });
}

bool plugin_files_enabled(const std::filesystem::path& folder) {
  return read_or(folder, false, [](const PluginSettings& s) { return s.files_enabled; });
}

// True for "ask" as well as "always", and therefore also for an unreadable file, whose mode falls
// back to "ask".
bool plugin_files_not_off(const std::filesystem::path& folder) { return plugin_file_access_mode(folder) != "off"; }

bool load_agents_connected(const std::filesystem::path& folder) {
  return read_or(folder, false, [](const PluginSettings& s) { return s.agents_connected; });
}

// Erasing first keeps each pair of app and project at most once; granting it again moves it to the
// end. Withdrawing a grant that is not there still saves and advances the counter.
Status set_app_grant(const std::filesystem::path& folder, const AppGrant& grant, bool granted) {
  return update(folder, true, [&](PluginSettings& s) {
    std::erase(s.app_grants, grant);
    if (granted) s.app_grants.push_back(grant);
    return true;
  });
}

// catalogue_rows runs inside the lambda, with the settings lock held.
std::vector<CatalogueRow> enabled_plugin_ids(const std::filesystem::path& folder) {
  return read_or(folder, std::vector<CatalogueRow>{}, [](const PluginSettings& s) { return catalogue_rows(s.enabled); });
}

// The id is checked before the file is touched, for disabling as well as enabling.
Status set_plugin_enabled(const std::filesystem::path& folder, std::string_view id, bool enabled) {
  if (!find_catalogue_plugin(id)) return fail("Unknown plugin");
  return update(folder, true, [&](PluginSettings& s) {
    std::erase(s.enabled, id);
    if (enabled) s.enabled.emplace_back(id);
    return true;
  });
}

// An app that equals a discovered one in full keeps its plain id. One that shares the id but
// differs elsewhere gets a key such as "id#" plus 12 digits, so it does not inherit the other's
// grant.
std::string app_consent_key(const App& app, const std::vector<App>& discovered) {
  for (const auto& d : discovered)
    if (d == app) return app.id;
  std::string text = app.prog_id;
  // The zero byte marks where the progId ends; without it "ab" + "c" and "a" + "bc" would give the
  // same digest.
  text.push_back('\0');
  for (char c : app.executable) text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return app.id + "#" + sha256_hex(text).substr(0, 12);
}

Status set_agents_connected(const std::filesystem::path& folder) {
  return update(folder, false, [](PluginSettings& s) {
    s.agents_connected = true;
    return true;
  });
}

// When the flag is already off, the lambda answers false, so repeated calls neither rewrite the
// file nor advance the counter.
Status clear_agents_connected(const std::filesystem::path& folder) {
  return update(folder, true, [](PluginSettings& s) {
    if (!s.agents_connected) return false;
    s.agents_connected = false;
    return true;
  });
}

// Both flags are assigned each time, so they are never both set from here; "ask" clears the two.
Status set_plugin_file_access_mode(const std::filesystem::path& folder, std::string_view mode) {
  return update(folder, true, [&](PluginSettings& s) {
    s.files_enabled = mode == "always";
    s.files_declined = mode == "off";
    return true;
  });
}

}  // namespace qm::plugins
