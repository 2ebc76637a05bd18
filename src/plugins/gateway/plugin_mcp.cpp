/*
 * Turns an MCP method name and its params into an outcome, using the sessions of the enabled
 * plug-ins passed in. Listing gives each upstream tool a prefixed name, and calling strips that
 * prefix again to find the plug-in and forward the request. A call whose tool declares a view goes
 * through the plug-in views, and its result is then shaped together with what the views report.
 * Malformed or unknown requests become protocol errors, while an ordinary upstream failure becomes
 * a tool result marked as an error, which the model can read.
 */
#include "plugins/gateway/plugin_mcp.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/log.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "plugins/gateway/file_tool_definitions.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_context.h"
#include "plugins/gateway/plugin_gateway.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

// An explicit null counts the same as a missing member, so callers need not tell the two apart.
bool has_non_null(const sorted_json& v, std::string_view key) {
  const sorted_json* m = object_member(v, key);
  return m && !m->is_null();
}

// Plug-in ids and server words are outside text: besides the controls that
// log_line escapes, bidirectional overrides would let them disguise the line.
void log_plugin_failure(const std::string& id, const std::string& text) {
  log_line("plugins", escape_bidi(id + ": " + text));
}

PluginRows rows_of(const std::vector<EnabledPlugin>& plugins) {
  PluginRows rows;
  for (const auto& p : plugins) rows.push_back(p.plugin);
  return rows;
}

McpOutcome initialize(const sorted_json& params, const std::vector<EnabledPlugin>& plugins) {
  // The client's version is echoed only when it is one of the four known ones; a missing,
  // non-string or unknown version gets the default, and the client decides whether it can go on
  // with that.
  std::string version = kDefaultProtocolVersion;
  if (const sorted_json* asked = object_member(params, "protocolVersion"); asked && asked->is_string()) {
    const auto& v = asked->get_ref<const std::string&>();
    if (v == "2025-11-25" || v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05") version = v;
  }
  std::string instructions = terminal_capabilities_text(rows_of(plugins));
  for (const auto& p : plugins) {
    auto text = p.session->upstream_instructions();
    // A plug-in without instructions of its own adds no paragraph, but the general text before the
    // loop still names it.
    if (!text) continue;
    instructions += "\n\n" + p.plugin->name + " (tools prefixed `" + p.plugin->id + "_`): " + *text;
  }
  return McpOutcome::success(
      {{"protocolVersion", version},
       {"capabilities", {{"tools", {{"listChanged", true}}}, {"resources", sorted_json::object()}}},
       {"serverInfo", {{"name", kServerName}, {"title", kServerTitle}, {"version", kVersion}}},
       {"instructions", instructions}});
}

// A tool's name in a log sentence: quoted, and short.
std::string quoted_tool_name(const std::string& name) {
  // The limit counts bytes: a name of 80 bytes is shown whole, and one of 81 is cut to 80 and
  // marked with the ellipsis.
  return "\"" + (name.size() > 80 ? name.substr(0, 80) + "…" : name) + "\"";
}

// Each name once: model APIs refuse a request whose tool names repeat, so a
// second tool of one name (or one named like a built-in tool, which answers
// that name) would break every request of the agent. The first is kept.
McpOutcome list_tools(const std::vector<EnabledPlugin>& plugins) {
  sorted_json tools = sorted_json::array();
  std::unordered_set<std::string> listed_names;
  for (const auto& p : plugins) {
    auto listed = p.session->list_upstream_tools();
    if (!listed) {
      log_plugin_failure(p.plugin->id, listed.error().message);
      // One plug-in that cannot list its tools is logged and skipped, so the tools of the others
      // still reach the agent.
      continue;
    }
    for (const auto& tool : *listed) {
      // Hidden tools are dropped before the name checks, so a tool meant only for the view cannot
      // take a name away from a visible one.
      if (!tool_visible_to(tool, "model")) continue;
      sorted_json entry = sorted_json::object();
      const sorted_json* name = object_member(tool, "name");
      std::string upstream_name = name && name->is_string() ? name->get<std::string>() : std::string();
      std::string full_name = p.plugin->id + "_" + upstream_name;
      // Checked before the name is recorded as listed. The full name is compared, so an upstream
      // tool is affected only when its prefix and name together spell a built-in one.
      if (is_builtin_tool_name(full_name)) {
        log_plugin_once(p.plugin->id, "left out tool " + quoted_tool_name(upstream_name) + ": its name " +
                                          quoted_tool_name(full_name) + " is a built-in tool's");
        continue;
      }
      // The set lives for this one listing and spans all plug-ins, so which duplicate wins depends
      // on the order of plug-ins and of their tools.
      if (!listed_names.insert(full_name).second) {
        log_plugin_once(p.plugin->id, "left out tool " + quoted_tool_name(upstream_name) + ": the name " +
                                          quoted_tool_name(full_name) + " is already listed");
        continue;
      }
      // The name is moved from here, which is allowed because the set took its own copy and the
      // log sentences above are done with it.
      entry["name"] = std::move(full_name);
      const sorted_json* description = object_member(tool, "description");
      std::string text = description && description->is_string() ? description->get<std::string>() : std::string();
      if (view_resource_uri(tool)) text = "Opens an interactive panel beside this terminal in Quillmere. " + text;
      entry["description"] =
          "Quillmere " + p.plugin->name + " (" + p.plugin->id + "): " + p.plugin->description + " " + text;
      // A tool without a schema still needs one: MCP clients refuse the whole list over a null.
      const sorted_json* schema = object_member(tool, "inputSchema");
      entry["inputSchema"] = schema && !schema->is_null() ? *schema : sorted_json{{"type", "object"}};
      for (const char* key : {"title", "annotations", "outputSchema"})
        if (has_non_null(tool, key)) entry[key] = tool[key];
      tools.push_back(std::move(entry));
    }
  }
  return McpOutcome::success({{"tools", std::move(tools)}});
}

McpOutcome call_tool(const sorted_json& params, const McpCaller& caller, const std::vector<EnabledPlugin>& plugins,
                     const PluginGateway& gateway) {
  const sorted_json* name_value = object_member(params, "name");
  if (!name_value || !name_value->is_string()) return McpOutcome::error(-32602, "Missing tool name");
  const auto& name = name_value->get_ref<const std::string&>();
  const EnabledPlugin* owner = nullptr;
  for (const auto& p : plugins) {
    const auto& id = p.plugin->id;
    // The underscore right after the id keeps one id from matching the start of another:
    // "notes_search" belongs to "notes" but not to "note", whose next character is "s". The size
    // test makes the index valid. The first match in list order is taken.
    if (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '_') {
      owner = &p;
      break;
    }
  }
  if (!owner) return McpOutcome::error(-32602, name + " is not an enabled Quillmere plugin tool");
  // Skips the id and its underscore: for "notes_search" with id "notes" the cut is at 6, leaving
  // "search", the name the plug-in itself knows.
  std::string tool_name = name.substr(owner->plugin->id.size() + 1);
  auto definition = owner->session->find_upstream_tool(tool_name);
  if (!definition) return McpOutcome::error(-32602, definition.error().message);
  // Leaving a tool out of the list does not stop a model from naming it, so visibility is tested
  // again on the call.
  if (!tool_visible_to(*definition, "model")) return McpOutcome::error(-32602, name + " is only available to the plugin view");
  bool has_output_schema = has_non_null(*definition, "outputSchema");
  const sorted_json* arguments = object_member(params, "arguments");
  // MCP servers refuse "arguments": null, so a call without arguments sends none.
  sorted_json forwarded = {{"name", tool_name}};
  if (arguments && !arguments->is_null()) forwarded["arguments"] = *arguments;

  PluginViews& views = *gateway.neighbours->views;
  // A caller with no known terminal is looked up under the empty string.
  std::string terminal = caller.terminal.value_or("");
  // Fetched before the tool runs, so it cannot hold anything this call's own view reports; those
  // arrive separately in the report below.
  std::optional<sorted_json> prior = views.take_model_context(owner->plugin->id, terminal);

  // Empty means that no call has been made yet. The plain request further down depends on this to
  // avoid running the tool twice.
  std::optional<Result<sorted_json>> result;
  ViewReport report;
  if (auto uri = view_resource_uri(*definition)) {
    auto resource = owner->session->read_view_resource(*uri);
    if (!resource) {
      // An unreadable view costs only the panel: the result stays empty and the tool is called the
      // plain way.
      log_plugin_failure(owner->plugin->id, resource.error().message);
    } else {
      auto outcome = views.call_with_view(*owner, caller, *definition, forwarded, *resource, gateway);
      // An outcome given here is already the full answer, so it skips the shaping and the view
      // reports below.
      if (auto* early = std::get_if<McpOutcome>(&outcome)) return std::move(*early);
      auto& call = std::get<PluginViews::ViewCall>(outcome);
      result = std::move(call.result);
      report = std::move(call.report);
    }
  }
  if (!result) result = owner->session->upstream_request("tools/call", forwarded, kForwardedCallLimit);
  // Only an object (or null) can carry "content"; anything else cannot be answered as a tool result.
  if (*result && !(*result)->is_object() && !(*result)->is_null()) *result = fail("The plugin sent an invalid tool result.");
  sorted_json shaped = error_to_tool_result(std::move(*result));
  shaped = views.attach_view_reports(std::move(shaped), prior, report, owner->plugin->name, has_output_schema);
  return McpOutcome::success(std::move(shaped));
}

}  // namespace

// The key is the pair of plug-in and text, so the same words from two plug-ins are logged twice,
// while repeated listings stay quiet.
void log_plugin_once(const std::string& plugin_id, const std::string& text) {
  static std::mutex mutex;
  static auto* logged = new std::set<std::pair<std::string, std::string>>;
  {
    std::lock_guard lock(mutex);
    // Bounded: a plug-in that changes its words on every list cannot grow this.
    if (logged->size() >= 4096) return;
    if (!logged->emplace(plugin_id, text).second) return;
  }
  // Written after the lock is released, so a slow log does not hold up other threads asking
  // whether their text is new.
  log_line("plugins", escape_bidi(plugin_id + ": " + text));
}

std::optional<std::string> view_resource_uri(const sorted_json& tool) {
  const sorted_json* meta = object_member(tool, "_meta");
  if (!meta) return std::nullopt;
  const sorted_json* found = nullptr;
  const sorted_json* ui = object_member(*meta, "ui");
  // The nested form wins, and the flat key is read only when the nested one is missing or not a
  // string. A nested string with another scheme therefore means no view, even if the flat key
  // holds a good address.
  if (const sorted_json* uri = ui ? object_member(*ui, "resourceUri") : nullptr; uri && uri->is_string()) found = uri;
  else if (const sorted_json* old = object_member(*meta, "ui/resourceUri"); old && old->is_string()) found = old;
  if (!found) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.size() > 4 && text.starts_with("ui://")) return text;
  return std::nullopt;
}

bool tool_visible_to(const sorted_json& tool, std::string_view audience) {
  const sorted_json* meta = object_member(tool, "_meta");
  const sorted_json* ui = meta ? object_member(*meta, "ui") : nullptr;
  const sorted_json* visibility = ui ? object_member(*ui, "visibility") : nullptr;
  // A missing or malformed list leaves the tool open to every audience. An empty array is a valid
  // list that names nobody, so it hides the tool from all.
  if (!visibility || !visibility->is_array()) return true;
  for (const auto& word : *visibility)
    if (word.is_string() && word.get_ref<const std::string&>() == audience) return true;
  return false;
}

// A success passes through unchanged. A failure becomes one text item with isError set, because
// MCP clients show such results to the model, whereas a protocol error may stop at the client.
sorted_json error_to_tool_result(Result<sorted_json> result) {
  if (result) return std::move(*result);
  return {{"content", sorted_json::array({{{"type", "text"}, {"text", result.error().message}}})}, {"isError", true}};
}

// The method match is exact and case-sensitive. Only a tool call needs the caller and the gateway;
// the other methods answer from the plug-in list or with fixed content.
McpOutcome handle_plugin_mcp_request(const std::string& method, const sorted_json& params, const McpCaller& caller,
                                     const std::vector<EnabledPlugin>& plugins, const PluginGateway& gateway) {
  if (method == "initialize") return initialize(params, plugins);
  if (method == "tools/list") return list_tools(plugins);
  if (method == "tools/call") return call_tool(params, caller, plugins, gateway);
  if (method == "resources/list") return McpOutcome::success(list_plugins_resources());
  if (method == "resources/read") return read_plugins_resource(params, rows_of(plugins));
  // Prompts get an empty list rather than an error, so a client that asks without checking the
  // capabilities still gets a valid answer.
  if (method == "prompts/list") return McpOutcome::success({{"prompts", sorted_json::array()}});
  if (method == "ping") return McpOutcome::success(sorted_json::object());
  return McpOutcome::error(-32601, "Method not found: " + method);
}

}  // namespace qm::plugins
