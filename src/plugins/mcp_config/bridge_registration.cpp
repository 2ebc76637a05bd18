/*
 * Adds, checks and removes the program's server entry in agents' configuration files. The work is
 * done by functions from text to text, which edit_config_file applies to the real file.
 * Registering first checks the existing entry and stops at one that runs another script or is
 * switched off, while disconnecting removes only an entry that runs this install's script. The
 * loops over agents turn a failure into that agent's row or result and go on with the next.
 */
#include "plugins/mcp_config/bridge_registration.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "framework/json.h"
#include "integrations/cli_lookup.h"
#include "integrations/config_write.h"
#include "plugins/file_access/file_access_state.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/mcp_config/config_file_edit.h"
#include "plugins/mcp_config/json_entry_edit.h"
#include "plugins/mcp_config/toml_entry_edit.h"
#include "plugins/settings/plugin_settings.h"
#include "core/unicode_text.h"

namespace qm::mcp_config {
namespace fs = std::filesystem;
using fw::sorted_json;

Result<std::optional<sorted_json>> read_bridge_entry(const ConfigFormat& format, std::string_view text) {
  auto [marks, rest] = split_byte_order_marks(text);
  (void)marks;
  // An empty or blank file counts as having no entry rather than as broken JSON, so it can still
  // be registered.
  if (trim_unicode_white_space(rest).empty()) return std::optional<sorted_json>();
  if (format.toml) return read_toml_bridge_entry(rest);
  std::string blanked = integrations::strip_jsonc(rest);
  // Blanking comments has to keep the byte count; a different length is reported as invalid UTF-8.
  if (blanked.size() != rest.size()) return fail("stream did not contain valid UTF-8");
  sorted_json doc = TRY(parse_blanked(blanked));
  if (!doc.is_object()) return fail("config must be an object");
  auto list = doc.find(format.key);
  if (list == doc.end()) return std::optional<sorted_json>();
  // A missing list means no entry, but a list of the wrong type is an error, which stops
  // registration before anything is edited.
  if (!list->is_object()) return fail(format.key + " must be an object");
  auto entry = list->find(std::string(kBridgeServerName));
  if (entry == list->end()) return std::optional<sorted_json>();
  return std::optional<sorted_json>(*entry);
}

bool runs_bridge(const sorted_json& entry, std::string_view script_path) {
  if (!entry.is_object()) return false;
  const sorted_json* first = nullptr;
  // A non-empty "args" array decides alone, and "command" is not consulted even if the first
  // argument differs. {"command": "node", "args": ["/d/b.js"]} yields "/d/b.js" from the first
  // branch, {"command": ["node", "/d/b.js"]} from the second. Another spelling of the same path
  // does not match.
  if (auto args = entry.find("args"); args != entry.end() && args->is_array() && !args->empty()) first = &(*args)[0];
  else if (auto cmd = entry.find("command"); cmd != entry.end() && cmd->is_array() && cmd->size() >= 2)
    first = &(*cmd)[1];
  return first && first->is_string() && first->get_ref<const std::string&>() == script_path;
}

Result<bool> check_agent_registration(const ConfigFormat& format, std::string_view text, std::string_view script_path) {
  auto entry = TRY(read_bridge_entry(format, text));
  if (!entry) return false;
  // Ownership is tested before the switches, so a disabled entry of another install is reported as
  // the other install's.
  if (!runs_bridge(*entry, script_path)) return fail(std::string(kAnotherInstall));
  auto member = [&](const char* name) -> const sorted_json* {
    auto it = entry->find(name);
    return it == entry->end() ? nullptr : &*it;
  };
  const sorted_json* enabled = member("enabled");
  const sorted_json* disabled = member("disabled");
  const sorted_json* exposure = member("exposure");
  // Agents spell "off" in three ways. Only the exact JSON type counts: "enabled": false switches
  // the entry off, while the string "false" is ignored. A missing member means on.
  if ((enabled && enabled->is_boolean() && !enabled->get<bool>()) ||
      (disabled && disabled->is_boolean() && disabled->get<bool>()) ||
      (exposure && exposure->is_string() && exposure->get_ref<const std::string&>() == "hidden"))
    return fail(std::string(kBridgeDisabled));
  return true;
}

sorted_json build_bridge_entry(EntryStyle style, const std::string& command, const std::vector<std::string>& args) {
  sorted_json entry = sorted_json::object();
  switch (style) {
    case EntryStyle::Plain:
      entry["args"] = args;
      entry["command"] = command;
      break;
    case EntryStyle::Typed:
      entry["args"] = args;
      entry["command"] = command;
      entry["type"] = "stdio";
      break;
    case EntryStyle::Copilot:
      entry["args"] = args;
      entry["command"] = command;
      entry["tools"] = sorted_json::array({"*"});
      entry["type"] = "local";
      break;
    case EntryStyle::OpenCode: {
      // Runtime and arguments share one array here: "node" with {"/d/b.js"} becomes ["node",
      // "/d/b.js"], which puts the script at index 1, where runs_bridge looks for it.
      sorted_json cmd = sorted_json::array({command});
      for (const auto& a : args) cmd.push_back(a);
      entry["command"] = std::move(cmd);
      entry["enabled"] = true;
      entry["type"] = "local";
      break;
    }
  }
  return entry;
}

std::optional<sorted_json> pi_bridge_extras(const AgentConfigTarget& target) {
  // Having no extras matters to register_bridge_in_config: it then leaves an already registered
  // file as it is.
  if (target.id != "pi") return std::nullopt;
  sorted_json extras = sorted_json::object();
  extras["description"] = "Enabled Quillmere plugins and guidance for using their tools in this terminal";
  if (target.config_file.filename() == "mcp-adapter.json") {
    extras["directTools"] = true;
    extras["lifecycle"] = "keep-alive";
  } else {
    // This is the member that check_agent_registration reads; there the value "hidden" counts as
    // switched off.
    extras["exposure"] = "direct";
  }
  return extras;
}

Result<std::string> set_bridge_entry(std::string_view text, const ConfigFormat& format, bool registered,
                                     const std::optional<sorted_json>& defaults, const std::string& command,
                                     const std::vector<std::string>& args) {
  // Leading byte order marks are set aside so that the editors see only the document, and are put
  // back in front at the end.
  auto [marks, rest] = split_byte_order_marks(text);
  std::string edited;
  if (format.toml) {
    // TOML takes no defaults. The table's only TOML row has none, so register_bridge_in_config
    // returns before this step once that agent is registered.
    edited = TRY(insert_toml_bridge_entry(rest, command, args));
  } else if (registered && defaults) {
    // An existing entry of ours gets only the defaults merged in; command and args are not used,
    // so a changed runtime is not written here.
    edited = TRY(merge_json_bridge_defaults(rest, format.key, *defaults));
  } else {
    sorted_json entry = build_bridge_entry(format.style, command, args);
    // Defaults go in last, so one with the same name as a built member replaces it.
    if (defaults && defaults->is_object())
      for (auto it = defaults->begin(); it != defaults->end(); ++it) entry[it.key()] = it.value();
    edited = TRY(insert_json_bridge_entry(rest, format.key, entry));
  }
  return std::string(marks) + edited;
}

Status register_bridge_in_config(const fs::path& path, const ConfigFormat& format, const std::string& command,
                                 const std::vector<std::string>& args, const std::optional<sorted_json>& defaults) {
  // The first argument must be the script path, since that is what runs_bridge compares with the
  // entry on file.
  const std::string script = args.empty() ? std::string() : args.front();
  return edit_config_file(
      path, {.edit = [&](const std::string& text) -> Result<std::string> {
               // The check runs inside the edit, on the very text about to be changed, so the
               // decision and the new text cannot come from different readings of the file.
               bool registered = TRY(check_agent_registration(format, text, script));
               // Without defaults there is nothing to add to a registered entry, so the text goes
               // back unchanged.
               if (registered && !defaults) return text;
               return set_bridge_entry(text, format, registered, defaults, command, args);
             },
             .keep_backup = true,
             .create_parent = true});
}

// Removes by server name alone, without asking whose entry it is. Callers must first confirm
// ownership with runs_bridge, as disconnect_all_agents does.
Result<std::string> remove_target_bridge_entry(std::string_view text, const ConfigFormat& format) {
  auto [marks, rest] = split_byte_order_marks(text);
  std::string edited = format.toml ? TRY(remove_toml_server_entry(rest, kBridgeServerName))
                                   : TRY(remove_json_server_entry(rest, {format.key}, kBridgeServerName));
  return std::string(marks) + edited;
}

std::optional<std::string> find_bridge_runtime(const EnvLookup& env) {
  // With PATH unset there is nowhere to search, which gives the same answer as finding no runtime.
  auto path = env("PATH");
  return path ? plugins::bridge_runtime_on(*path) : std::nullopt;
}

AgentConnection agent_connection_record(const AgentConfigTarget& target, bool registered,
                                        std::optional<std::string> error) {
  return {target.id, target.name, path_text(target.config_file), registered, std::move(error)};
}

fw::json agent_connection_json(const AgentConnection& row) {
  fw::json j = fw::json::object();
  j["id"] = row.id;
  j["name"] = row.name;
  j["configPath"] = row.config_path;
  j["registered"] = row.registered;
  j["error"] = row.error ? fw::json(*row.error) : fw::json(nullptr);
  // The row holds no value for these two, so they are null here while the keys stay present.
  j["lastSeen"] = nullptr;
  j["activity"] = nullptr;
  return j;
}

std::vector<AgentConnection> list_agent_connections(const fs::path& home, const EnvLookup& env,
                                                    std::string_view script_path) {
  std::vector<AgentConnection> rows;
  for (const auto& target : installed_agent_targets(home, env)) {
    auto text = read_config_text(target.config_file);
    // An unreadable file still gives a row, so the agent stays in the list with the reason beside
    // it.
    if (!text) {
      rows.push_back(agent_connection_record(target, false, text.error().message));
      continue;
    }
    auto registered = check_agent_registration(target.format, *text, script_path);
    // The Result being true means only that the check succeeded; the bool inside may still be
    // false. No entry thus gives registered = false with no error, while another install's or a
    // disabled entry gives false with an error.
    if (registered) rows.push_back(agent_connection_record(target, *registered, std::nullopt));
    else rows.push_back(agent_connection_record(target, false, registered.error().message));
  }
  return rows;
}

std::vector<AgentConnection> connect_agent_configs(const fs::path& home, const EnvLookup& env,
                                                   const std::string& runtime, const std::string& script_path) {
  std::vector<AgentConnection> rows;
  for (const auto& target : installed_agent_targets(home, env)) {
    // The runtime becomes the command and the script its only argument, so the script is in the
    // place that later checks read.
    auto done = register_bridge_in_config(target.config_file, target.format, runtime, {script_path},
                                          pi_bridge_extras(target));
    // True covers an entry just written as well as one that was already there.
    if (done) rows.push_back(agent_connection_record(target, true, std::nullopt));
    else rows.push_back(agent_connection_record(target, false, done.error().message));
  }
  return rows;
}

// The environment is fetched at each call, not when the writer is built. The rows of
// connect_agent_configs are dropped here; list_agent_connections reads the files again to show the
// state of each agent.
plugins::AgentConfigWriter process_agent_config_writer() {
  return {
      .find_bridge_runtime = [] { return find_bridge_runtime(integrations::process_env()); },
      .connect_agent_configs =
          [](const fs::path& home, const std::string& runtime, const std::string& script) {
            (void)connect_agent_configs(home, integrations::process_env(), runtime, script);
          },
  };
}

std::vector<Status> disconnect_all_agents(const fs::path& home, const EnvLookup& env, const fs::path& data_dir,
                                          McpClientRegistry& clients) {
  // Every step runs whatever the earlier ones returned. Three installed agents and two registered
  // clients give 3 + 2 + 1 = 6 results; if the client list cannot be read, 3 + 1 + 1 = 5.
  std::vector<Status> results;
  const std::string script = plugins::bridge_script_path(data_dir);
  for (const auto& target : installed_agent_targets(home, env)) {
    auto removed = edit_config_file(
        target.config_file, {.edit = [&](const std::string& text) -> Result<std::string> {
                               auto entry = TRY(read_bridge_entry(target.format, text));
                               // Asks runs_bridge rather than check_agent_registration, which
                               // fails on a disabled entry; this way our own entry is taken out
                               // even when switched off. A missing or foreign entry leaves the
                               // text unchanged and is no error.
                               if (!entry || !runs_bridge(*entry, script)) return text;
                               return remove_target_bridge_entry(text, target.format);
                             },
                             .keep_backup = true});
    if (removed) results.push_back({});
    else results.push_back(fail(path_text(target.config_file) + ": " + removed.error().message));
  }
  if (auto listed = clients.list_mcp_clients(data_dir, script); !listed) {
    results.push_back(fail(listed.error().message));
  } else {
    for (const auto& c : *listed)
      if (c.registered) results.push_back(clients.set_client_connected(data_dir, c.id, script, false));
  }
  results.push_back(plugins::clear_agents_connected(data_dir));
  auto& access = plugins::process_file_access();
  // The lock guard lives to the end of this statement, so the state stays locked during the
  // change. This step adds nothing to the results.
  if (auto lock = access.state().lock()) plugins::set_file_access_enabled(access, **lock, false);
  return results;
}

}  // namespace qm::mcp_config
