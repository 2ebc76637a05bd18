/*
 * Lists, adds and removes MCP servers in the configuration files of the installed agents. Reading,
 * removing and adding all begin with the list of locations, each one a file with an agent, a scope
 * and, for JSON, the key path to its servers. Reading turns every server found into a row whose
 * target has passed through redaction. Changes go through edit_config_file with a callback that
 * sets the byte-order marks aside, runs the TOML or JSON editor on the rest and puts the marks
 * back. Adding covers user-scope locations only, as it asks for the list without a project.
 */
#include "plugins/mcp_config/mcp_servers.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "agent/secret_redaction.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "integrations/config_write.h"
#include "plugins/mcp_config/config_file_edit.h"
#include "plugins/mcp_config/json_entry_edit.h"
#include "plugins/mcp_config/toml_entry_edit.h"

namespace qm::mcp_config {
namespace fs = std::filesystem;
using fw::json;
using fw::sorted_json;

namespace {

// A lone "/" is kept, so the root folder does not become an empty string: "/a//" gives "/a" and
// "/" stays "/".
std::string_view drop_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The text of a JSON file without marks and comments, parsed; nothing when it cannot be.
std::optional<sorted_json> read_jsonc_file(const fs::path& path) {
  auto text = integrations::read_config_text(path);
  if (!text) return std::nullopt;
  auto [marks, rest] = split_byte_order_marks(*text);
  (void)marks;
  std::string blanked = integrations::strip_jsonc(rest);
  if (blanked.size() != rest.size()) return std::nullopt;
  auto doc = parse_blanked(blanked);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Claude Code's member of "projects" for this project folder: bytes compared
// after trailing "/" are dropped; the first in byte order wins.
std::optional<std::string> claude_local_member(const fs::path& user_file, const std::string& project) {
  auto doc = read_jsonc_file(user_file);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_object()) return std::nullopt;
  std::string_view want = drop_trailing_slashes(project);
  // The key is returned as the file spells it, trailing slashes included, because it becomes part
  // of a key path that is later looked up exactly.
  for (auto it = projects->begin(); it != projects->end(); ++it)
    if (drop_trailing_slashes(it.key()) == want) return it.key();
  return std::nullopt;
}

McpServerLocation location_of(const AgentConfigTarget& t, fs::path path, std::string scope) {
  McpServerLocation loc;
  loc.path = std::move(path);
  // A TOML location keeps an empty key path and no style. The JSON write takes the first key of
  // this path, so a JSON location must have one.
  if (!t.format.toml) loc.key_path = {t.format.key};
  loc.agent = t.id;
  loc.agent_name = t.name;
  loc.scope = std::move(scope);
  loc.toml = t.format.toml;
  if (!t.format.toml) loc.style = t.format.style;
  return loc;
}

// The pointer refers into `v` and is valid only while `v` lives. A value that is not an object and
// a missing name both give null.
const sorted_json* member(const sorted_json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

fw::json server_row(const McpServerLocation& loc, const std::string& name, const sorted_json& v) {
  bool enabled = true;
  // Either switch can turn a server off: enabled true together with disabled true still counts as
  // off. Values that are not booleans, such as the string "false", are ignored.
  if (auto e = member(v, "enabled"); e && e->is_boolean() && !e->get<bool>()) enabled = false;
  else if (auto d = member(v, "disabled"); d && d->is_boolean() && d->get<bool>()) enabled = false;
  std::optional<std::string> url;
  // The first of these keys that holds a string wins, so a null url does not hide a usable
  // httpUrl.
  for (const char* key : {"url", "httpUrl", "serverUrl"})
    if (auto u = member(v, key); u && u->is_string()) {
      url = u->get<std::string>();
      break;
    }
  std::string transport, target;
  // A URL decides the transport even when a command is present too. Only the exact type "sse" is
  // shown as such; with another type or none the row says http.
  if (url) {
    auto type = member(v, "type");
    transport = type && type->is_string() && type->get_ref<const std::string&>() == "sse" ? "sse" : "http";
    target = agent::redact_url(*url);
  } else {
    transport = "stdio";
    // The command may be a string with separate args or one array holding everything; both end up
    // as a single word list. Elements that are not strings are dropped.
    std::vector<std::string> words;
    if (auto c = member(v, "command")) {
      if (c->is_string()) words.push_back(c->get<std::string>());
      else if (c->is_array())
        for (const auto& w : *c)
          if (w.is_string()) words.push_back(w.get<std::string>());
    }
    if (auto a = member(v, "args"); a && a->is_array())
      for (const auto& w : *a)
        if (w.is_string()) words.push_back(w.get<std::string>());
    // Redaction gets the complete word list before it is joined, so the row carries its output and
    // not the raw arguments.
    for (const auto& w : agent::redact_command_args(words)) {
      if (!target.empty()) target += ' ';
      target += w;
    }
  }
  fw::json row = fw::json::object();
  row["agent"] = loc.agent;
  row["agentName"] = loc.agent_name;
  row["name"] = name;
  row["scope"] = loc.scope;
  row["transport"] = transport;
  row["target"] = target;
  row["configPath"] = path_text(loc.path);
  row["enabled"] = enabled;
  // The name alone is not enough: a server called quillmere that runs something else is not marked
  // as managed. The test reads the redacted target, so the script name has to come through
  // redaction intact.
  row["managed"] = name == "quillmere" && target.find("mcp-bridge.cjs") != std::string::npos;
  return row;
}

// The server object of one location, or nothing.
std::optional<sorted_json> servers_of(const McpServerLocation& loc) {
  auto text = integrations::read_config_text(loc.path);
  if (!text) return std::nullopt;
  auto [marks, rest] = split_byte_order_marks(*text);
  (void)marks;
  sorted_json doc;
  if (loc.toml) {
    auto parsed = parse_toml_document(rest);
    if (!parsed) return std::nullopt;
    auto it = parsed->find("mcp_servers");
    if (it == parsed->end()) return std::nullopt;
    return *it;
  }
  auto parsed = read_jsonc_file(loc.path);
  if (!parsed) return std::nullopt;
  const sorted_json* node = &*parsed;
  // The path is one key for most JSON locations and three for a Claude local one. The last value
  // is returned whatever its type, so the caller must check that it is an object.
  for (const auto& k : loc.key_path) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(k);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  return *node;
}

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores. The unsigned char keeps
// std::isalnum defined for high bytes, and the 0x80 test rejects those bytes even in a locale that
// counts them as letters.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) return false;
  return true;
}

// Builds the member in the shape the agent's style calls for. A transport other than "http" is
// written as a command.
sorted_json server_entry(const std::string& agent, EntryStyle style, const NewServer& s) {
  const bool http = s.transport == "http";
  sorted_json e = sorted_json::object();
  // Handled ahead of the styles because the URL goes under a different key for this agent.
  if (http && agent == "gemini") {
    e["httpUrl"] = s.url;
    return e;
  }
  switch (style) {
    case EntryStyle::Plain:
      if (http) e["url"] = s.url;
      else {
        e["args"] = s.args;
        e["command"] = s.command;
      }
      break;
    case EntryStyle::Typed:
      if (http) {
        e["type"] = "http";
        e["url"] = s.url;
      } else {
        e["args"] = s.args;
        e["command"] = s.command;
        e["type"] = "stdio";
      }
      break;
    case EntryStyle::Copilot:
      e["tools"] = sorted_json::array({"*"});
      if (http) {
        e["type"] = "http";
        e["url"] = s.url;
      } else {
        e["args"] = s.args;
        e["command"] = s.command;
        e["type"] = "local";
      }
      break;
    case EntryStyle::OpenCode:
      e["enabled"] = true;
      if (http) {
        e["type"] = "remote";
        e["url"] = s.url;
      } else {
        // Command and arguments share one array in this style: "npx" with ["-y", "x"] becomes
        // ["npx", "-y", "x"].
        sorted_json cmd = sorted_json::array({s.command});
        for (const auto& a : s.args) cmd.push_back(a);
        e["command"] = std::move(cmd);
        e["type"] = "local";
      }
      break;
  }
  return e;
}

std::string json_type_name(const json& v) {
  if (v.is_string()) return "string " + v.dump();
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // The library counts unsigned values as integers as well, so only floating point numbers reach
  // the next test.
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_null()) return "null";
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

// Gives, for each installed agent, its user location and then, when a project is set, the local
// and project ones that apply. Files are not required to exist; readers skip those they cannot
// read.
std::vector<McpServerLocation> list_mcp_server_locations(const fs::path& home, const EnvLookup& env,
                                                         const std::optional<std::string>& project) {
  std::vector<McpServerLocation> out;
  for (const auto& t : installed_agent_targets(home, env)) {
    out.push_back(location_of(t, t.config_file, "user"));
    if (!project) continue;
    fs::path P(*project);
    if (t.id == "claude") {
      if (auto m = claude_local_member(t.config_file, *project)) {
        auto local = location_of(t, t.config_file, "local");
        // The local servers live in the user file, three levels down, so only the key path and the
        // scope differ from the user location.
        local.key_path = {"projects", *m, "mcpServers"};
        out.push_back(std::move(local));
      }
      out.push_back(location_of(t, P / ".mcp.json", "project"));
    } else if (t.id == "codex") {
      out.push_back(location_of(t, P / ".codex" / "config.toml", "project"));
    } else if (t.id == "gemini") {
      out.push_back(location_of(t, P / ".gemini" / "settings.json", "project"));
    } else if (t.id == "opencode") {
      out.push_back(location_of(t, P / "opencode.json", "project"));
    } else if (t.id == "cursor") {
      out.push_back(location_of(t, P / ".cursor" / "mcp.json", "project"));
    }
  }
  // Copied as strings before the erase, which moves elements within `out` while the paths are
  // still being compared.
  std::vector<std::string> user_paths;
  for (const auto& l : out)
    if (l.scope == "user") user_paths.push_back(l.path.native());
  // When the project folder is the home folder, a project path can name the same file as a user
  // one, and its servers would be listed twice. The user location stays. Local locations share the
  // user path on purpose and are left alone by the scope test.
  std::erase_if(out, [&](const McpServerLocation& l) {
    if (l.scope != "project") return false;
    for (const auto& u : user_paths)
      if (same_path(l.path.native(), u)) return true;
    return false;
  });
  return out;
}

fw::json read_mcp_servers(const fs::path& home, const EnvLookup& env, const std::optional<std::string>& project) {
  fw::json agents = fw::json::array();
  for (const auto& t : installed_agent_targets(home, env)) {
    fw::json a = fw::json::object();
    a["id"] = t.id;
    a["name"] = t.name;
    a["configPath"] = path_text(t.config_file);
    agents.push_back(std::move(a));
  }
  fw::json servers = fw::json::array();
  for (const auto& loc : list_mcp_server_locations(home, env, project)) {
    auto object = servers_of(loc);
    // A location that cannot be read or holds no server object adds no rows, yet its agent still
    // appears under "agents".
    if (!object || !object->is_object()) continue;
    for (auto it = object->begin(); it != object->end(); ++it) servers.push_back(server_row(loc, it.key(), it.value()));
  }
  fw::json inventory = fw::json::object();
  inventory["servers"] = std::move(servers);
  inventory["agents"] = std::move(agents);
  return inventory;
}

Status remove_mcp_server(const fs::path& home, const EnvLookup& env, const std::optional<std::string>& project,
                         const std::string& agent, const std::string& scope, const std::string& name) {
  if (name == "quillmere") return fail("Quillmere's plugin server is managed from Plugins");
  std::optional<McpServerLocation> location;
  // Agent and scope together select the location, and the first match is taken. It is moved out of
  // the temporary list, which ends with the loop.
  for (auto& l : list_mcp_server_locations(home, env, project))
    if (l.agent == agent && l.scope == scope) {
      location = std::move(l);
      break;
    }
  if (!location) return fail("This configuration is not available");
  // A missing file is a failure here, not an empty configuration.
  if (auto read = integrations::read_config_text(location->path); !read)
    return fail(read.error().os_text());
  // The callback captures by reference, which holds because edit_config_file runs it before
  // returning. Project files are written without a backup; user and local ones keep one.
  return edit_config_file(
      location->path,
      {.edit = [&](const std::string& text) -> Result<std::string> {
         auto [marks, rest] = split_byte_order_marks(text);
         std::string edited = location->toml ? TRY(remove_toml_server_entry(rest, name))
                                             : TRY(remove_json_server_entry(rest, location->key_path, name));
         return std::string(marks) + edited;
       },
       .keep_backup = scope != "project"});
}

// Accepts a server as an object or as an array of exactly five values in the order name,
// transport, command, args, url. All five are required whatever the transport, so an http server
// still needs a command string, which may be empty. Types are checked here, while the contents are
// left to add_mcp_server.
Result<NewServer> read_new_server(const json& value) {
  NewServer s;
  auto text = [&](const json& v, std::string& out) -> Status {
    if (!v.is_string()) return fail("invalid type: " + json_type_name(v) + ", expected a string");
    out = v.get<std::string>();
    return {};
  };
  auto list = [&](const json& v, std::vector<std::string>& out) -> Status {
    if (!v.is_array()) return fail("invalid type: " + json_type_name(v) + ", expected a sequence");
    for (const auto& e : v) {
      if (!e.is_string()) return fail("invalid type: " + json_type_name(e) + ", expected a string");
      out.push_back(e.get<std::string>());
    }
    return {};
  };
  if (value.is_array()) {
    if (value.size() < 5)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct NewServer with 5 elements");
    if (value.size() > 5) return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    TRY_STATUS(text(value[0], s.name));
    TRY_STATUS(text(value[1], s.transport));
    TRY_STATUS(text(value[2], s.command));
    TRY_STATUS(list(value[3], s.args));
    TRY_STATUS(text(value[4], s.url));
    return s;
  }
  if (!value.is_object()) return fail("invalid type: " + json_type_name(value) + ", expected struct NewServer");
  // Presence is checked for all fields before any type, so {"name": 1} reports the missing
  // transport first. It must come first for another reason: indexing a const JSON object with an
  // absent key is undefined.
  for (const char* key : {"name", "transport", "command", "args", "url"})
    if (!value.contains(key)) return fail(std::string("missing field `") + key + "`");
  TRY_STATUS(text(value["name"], s.name));
  TRY_STATUS(text(value["transport"], s.transport));
  TRY_STATUS(text(value["command"], s.command));
  TRY_STATUS(list(value["args"], s.args));
  TRY_STATUS(text(value["url"], s.url));
  return s;
}

// For JSON only the first key of the path is used, so the location's servers must sit in a root
// member. A three-level local location does not fit; add_mcp_server lists without a project and so
// never passes one.
Status write_mcp_server(const std::string& agent, const McpServerLocation& location, const NewServer& server) {
  return edit_config_file(
      location.path, {.edit = [&](const std::string& text) -> Result<std::string> {
                        auto [marks, rest] = split_byte_order_marks(text);
                        std::string edited;
                        if (location.toml) {
                          // A vector and not a map, so the TOML editor receives the fields in the
                          // order they are added here.
                          std::vector<std::pair<std::string, sorted_json>> fields;
                          if (server.transport == "http") fields.emplace_back("url", server.url);
                          else {
                            fields.emplace_back("command", server.command);
                            fields.emplace_back("args", server.args);
                          }
                          edited = TRY(insert_toml_server_entry(rest, server.name, fields));
                        } else {
                          sorted_json entry = server_entry(agent, location.style.value_or(EntryStyle::Plain), server);
                          edited = TRY(insert_json_server_entry(rest, location.key_path.front(), server.name, entry));
                        }
                        return std::string(marks) + edited;
                      },
                      .keep_backup = true,
                      .create_parent = true});
}

// The name and target checks run before any file is touched and report under "all". After that
// each chosen agent is written on its own: one failure is recorded under the agent's name and the
// rest still go ahead, with earlier writes left in place. An empty list means nothing failed.
FailureList add_mcp_server(const fs::path& home, const EnvLookup& env, const std::vector<std::string>& agents,
                           const NewServer& server) {
  if (!valid_name(server.name)) return {{"all", "Use letters, digits, - or _ in the name"}};
  // Our own bridge's name: a user server under it would pass for another
  // install's bridge and block connecting.
  if (server.name == "quillmere") return {{"all", "Quillmere's plugin server is managed from Plugins"}};
  bool target_ok = server.transport == "http"
                       ? server.url.starts_with("http://") || server.url.starts_with("https://")
                       : !trim_unicode_white_space(server.command).empty();
  if (!target_ok) return {{"all", "Enter a command, or an http(s) URL"}};
  FailureList failures;
  for (const auto& loc : list_mcp_server_locations(home, env, std::nullopt)) {
    if (std::find(agents.begin(), agents.end(), loc.agent) == agents.end()) continue;
    if (auto written = write_mcp_server(loc.agent, loc, server); !written)
      failures.emplace_back(loc.agent_name, written.error().message);
  }
  return failures;
}

}  // namespace qm::mcp_config
