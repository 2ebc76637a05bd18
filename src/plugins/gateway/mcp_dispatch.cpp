/*
 * Routes one MCP request either to a built-in tool or to the plug-in handler, and adds the
 * built-in tools and guidance to what the plug-ins answer. Calls of built-in tools go straight to
 * the gateway's neighbours; other requests pass through the plug-in handler, and a successful
 * result is widened when there is a scope. A second path writes the tools/list result directly as
 * JSON text, taking the built-in part from a one-entry cache shared by the threads under a mutex.
 * Both paths get the built-in definitions from the same widening step, so they list them in the
 * same order, after the plug-in tools.
 */
#include "plugins/gateway/mcp_dispatch.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "plugins/gateway/file_tool_definitions.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_context.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/gateway/plugin_mcp.h"

namespace qm::plugins {
using fw::sorted_json;

// Sent to the client at the end of the initialize instructions. Adjacent literals join with
// nothing between them, so a piece that ends in mid-sentence needs its trailing blank.
const std::string_view kAppGuidanceText =
    "Installed applications are driven through their own automation API; quillmere_list_apps lists them with their "
    "driver. Driver \"com\" (Windows: Excel, Word, PowerPoint, Outlook and any other registered app): use "
    "quillmere_app_script with a Windows PowerShell script where $app is the application's COM object (the running "
    "instance, or a new one; $started tells which). Use the application's official object model (for example "
    "$app.Workbooks.Open(path), $ws.Shapes.AddChart2(...)), save explicitly, and write results with Write-Output. Set "
    "$app.Visible = $true to let the user watch. Driver \"osa\" (macOS: any application with a scripting "
    "dictionary): use quillmere_app_script with JavaScript for Automation where app is the application "
    "(Application(bundle id)), started tells whether it was not running, and print(...) writes output; use the "
    "application's own dictionary (for example app.documents[0].save()). Driver \"mcp\" (applications with their own "
    "MCP server, such as the Tamsel apps): list its tools with quillmere_app_tools, then run them with "
    "quillmere_app_call. Each application asks the user once. Requests run up to timeoutSeconds (default 120, at most "
    "240). A request that cannot finish stops early with a reason in \"stopped\": app-dialog (the application waits "
    "for an answer in a dialog; its text is in \"message\"; tell the user, never assume it was dismissed), app-busy "
    "(an earlier request is still running in it), timed-out or cancelled. Office PDF export may require an installed "
    "printer such as Microsoft Print to PDF; never install or enable one without the user's permission.";

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Edits a plug-in result in place, depending on the method that produced it. A result of an
// unexpected shape, or of another method, stays as it was, so the caller need not check before
// calling.
void widen(const std::string& method, sorted_json& result, const GatewayNeighbours& neighbours) {
  if (!result.is_object()) return;
  if (method == "tools/list") {
    auto it = result.find("tools");
    if (it == result.end() || !it->is_array()) return;
    // The definitions never change: built once, copied into each answer.
    static const auto* definitions = new std::vector<sorted_json>(file_tool_definitions());
    for (const auto& d : *definitions) it->push_back(d);
    // Unlike the file tools, these are asked for again on every call, because a grant can change
    // them.
    for (auto& d : neighbours.app_tools->script_tool_definitions()) it->push_back(std::move(d));
    for (auto& d : neighbours.app_tools->mcp_tool_definitions()) it->push_back(std::move(d));
  } else if (method == "initialize") {
    auto it = result.find("instructions");
    std::string old = it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
    // The guidance follows the plug-ins' own instructions. A missing or non-string value counts as
    // empty, so the text then starts with the blank line.
    result["instructions"] = old + "\n\n" + std::string(kFileGuidanceText) + "\n\n" + std::string(kAppGuidanceText);
  } else if (method == "resources/read") {
    auto it = result.find("contents");
    if (it == result.end() || !it->is_array()) return;
    for (auto& element : *it) {
      if (!element.is_object()) continue;
      auto uri = element.find("uri");
      auto text = element.find("text");
      if (uri == element.end() || !uri->is_string() || *uri != kPluginsResourceUri) continue;
      if (text == element.end() || !text->is_string()) continue;
      // The resource carries its JSON as a string, so it is parsed, extended and written back as
      // text. Text that does not parse to an object is passed on unchanged.
      auto parsed = parse_json_strict<sorted_json>(text->get_ref<const std::string&>());
      if (!parsed || !parsed->is_object()) continue;
      sorted_json tools = sorted_json::array();
      for (auto name : kFileToolNames) tools.push_back(name);
      (*parsed)["files"] = {{"tools", std::move(tools)}, {"instructions", kFileGuidanceText}};
      *text = dump_wire(*parsed);
    }
  }
}

// The built-in tools' definitions, comma-separated, for one revision: what
// they are (the app tools follow grants) moves only with the revision.
std::shared_ptr<const std::string> builtin_tools_text(const GatewayNeighbours& neighbours,
                                                      const std::string& revision) {
  // A single entry: a new revision replaces the old text instead of adding to it.
  struct Kept {
    std::mutex mutex;  // a leaf
    std::string revision;
    // Part of the key and only compared, never followed: equal revisions from different neighbours
    // must not share a text.
    const GatewayNeighbours* neighbours = nullptr;
    std::shared_ptr<const std::string> text;
  };
  // Never deleted, so a thread still answering during exit does not meet a destroyed mutex.
  static auto* kept = new Kept;
  {
    std::lock_guard lock(kept->mutex);
    if (kept->text && kept->revision == revision && kept->neighbours == &neighbours) return kept->text;
  }
  // Built with the mutex released, so no call into the neighbours runs under it. Two threads that
  // miss together both build.
  sorted_json listed = {{"tools", sorted_json::array()}};
  widen("tools/list", listed, neighbours);
  std::string text;
  for (const auto& d : listed["tools"]) {
    if (!text.empty()) text += ',';
    text += dump_wire(d);
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  // The last to finish wins. A slow thread may put back an older revision, which costs only a
  // rebuild, since key and text are replaced together.
  std::lock_guard lock(kept->mutex);
  kept->revision = revision;
  kept->neighbours = &neighbours;
  kept->text = shared;
  return shared;
}

}  // namespace

// Appends to `text` without clearing it. With no scope the built-in tools are left out; when the
// plug-in listing fails, its tools are left out and the rest is still written.
void append_tools_list_result_text(std::string& text, const std::vector<EnabledPlugin>& plugins,
                                   const PluginGateway& gateway, const ScopeRef& scope, const std::string& revision) {
  std::shared_ptr<const std::string> builtins;
  if (scope) builtins = builtin_tools_text(*gateway.neighbours, revision);
  // The fixed parts take 44 bytes and the quotes around the revision 2, so 64 leaves some spare.
  // Plug-in tools are not counted and may make the string grow.
  text.reserve(text.size() + 64 + revision.size() + (builtins ? builtins->size() : 0));
  text.append("{\"_meta\":{\"quillmere/revision\":").append(dump_wire(revision)).append("},\"tools\":[");
  bool first = true;
  // No plug-in: no plug-in tool to list, and nothing to ask.
  McpOutcome listed = plugins.empty() ? McpOutcome::error(0, {})
                                      : handle_plugin_mcp_request("tools/list", nullptr, McpCaller{}, plugins, gateway);
  if (listed.ok)
    if (auto it = listed.result.find("tools"); it != listed.result.end() && it->is_array())
      for (const auto& tool : *it) {
        if (!first) text += ',';
        text += dump_wire(tool);
        first = false;
      }
  // `first` is still true when no plug-in tool was written: plug-in tools a,b and built-ins c,d
  // give a,b,c,d, and without plug-ins c,d has no leading comma. An empty built-in text must add
  // no comma either.
  if (builtins && !builtins->empty()) {
    if (!first) text += ',';
    text += *builtins;
  }
  text.append("]}");
}

// Built-in names are matched before the plug-ins are asked, so a plug-in tool with the same name
// is not reached through here. `gateway.neighbours` must be set, whatever the method.
McpOutcome dispatch_mcp_request(const std::string& method, const sorted_json& params, const McpCaller& caller,
                                const std::vector<EnabledPlugin>& plugins, const PluginGateway& gateway,
                                const ScopeRef& scope) {
  const GatewayNeighbours& neighbours = *gateway.neighbours;
  if (method == "tools/call" && params.is_object()) {
    auto name_it = params.find("name");
    if (name_it != params.end() && name_it->is_string()) {
      const auto& name = name_it->get_ref<const std::string&>();
      bool file_tool = std::find(std::begin(kFileToolNames), std::end(kFileToolNames), name) != std::end(kFileToolNames);
      if (file_tool) return neighbours.call_file_tool(params, scope, gateway);
      if (one_of(name, {"quillmere_list_apps", "quillmere_app_script"}))
        return neighbours.app_tools->handle_script_tool_call(params, scope, gateway);
      if (one_of(name, {"quillmere_app_tools", "quillmere_app_call"}))
        return neighbours.app_tools->handle_mcp_tool_call(params, scope, gateway);
    }
  }
  // Also takes a tools/call whose params are no object or whose name is missing or not a string.
  McpOutcome outcome = handle_plugin_mcp_request(method, params, caller, plugins, gateway);
  if (!outcome.ok || !scope) return outcome;
  widen(method, outcome.result, neighbours);
  return outcome;
}

}  // namespace qm::plugins
