/*
 * Answers the agents' app tool calls, from the argument check to the finished result. A call that
 * drives an app passes its gates in a fixed order: arguments, scope, app lookup, matching driver
 * and the user's consent; only then does a script run or a session with the app's own server
 * start. Malformed arguments become protocol errors, while refusals and failures become tool
 * results with a code the agent can act on. Consent prompts and window announcements leave through
 * the same PromptDeliverer, which GatewayAppTools builds from the gateway's app handle.
 */
#include "plugins/apps/app_tools.h"

#include <algorithm>
#include <chrono>

#include "framework/json.h"
#include "plugins/apps/app_mcp_session.h"
#include "plugins/apps/app_tool_args.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/script_driver.h"
#include "plugins/file_access/file_access_state.h"
#include "plugins/gateway/mcp_dispatch.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

using namespace std::chrono_literals;
using ToolClock = std::chrono::steady_clock;

// Built on first use and never destroyed, so a thread still answering while the program exits can
// keep using the reference. The bounds and the default repeat those of clamp_timeout_seconds and
// have to change together with them.
const sorted_json& timeout_schema() {
  static const sorted_json* schema = new sorted_json{{"type", "integer"},
                                                     {"minimum", 5},
                                                     {"maximum", 240},
                                                     {"description", "Seconds the request may take (default 120)."}};
  return *schema;
}

// Without a required list the schema has no "required" member at all. The destructive and
// open-world hints are both the opposite of read_only, so a tool that needs another mix cannot be
// described through this helper.
sorted_json tool_definition(const char* name, std::string description, sorted_json properties,
                            std::optional<sorted_json> required, bool read_only) {
  sorted_json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required) schema["required"] = std::move(*required);
  return {{"name", name},
          {"description", std::move(description)},
          {"inputSchema", std::move(schema)},
          {"annotations", {{"readOnlyHint", read_only}, {"destructiveHint", !read_only}, {"openWorldHint", !read_only}}}};
}

sorted_json app_property() { return {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}; }

// A failed tool is still a successful protocol answer: the error travels inside the result, where
// the agent can read its code and message.
McpOutcome tool_failure(std::string code, std::string message) {
  return McpOutcome::success(tool_error_result(FileAccessError{std::move(code), std::move(message)}));
}
McpOutcome tool_failure(const FileAccessError& error) { return McpOutcome::success(tool_error_result(error)); }
McpOutcome app_failure(AppCallFailure failure) {
  // The pair comes message first, while tool_failure takes the code first; both are strings, so a
  // mix-up would compile.
  auto [message, code] = app_outcome_error(std::move(failure));
  return tool_failure(std::move(code), std::move(message));
}

McpOutcome not_authorized() {
  return tool_failure("not-authorized",
                      "Application scripting requires an allowed client and a live terminal with a project folder.");
}

std::string unknown_app_message(const std::string& id) {
  return "No scriptable application \"" + id + "\". Call quillmere_list_apps first.";
}

sorted_json wire_of(const fw::json& value) { return sorted_json(value); }

McpOutcome list_apps(const sorted_json& arguments, const ScopeRef& scope) {
  auto args = read_list_arguments(arguments);
  if (!args) return McpOutcome::error(-32602, "Expected an optional refresh flag.");
  // Listing asks for no consent, but it still needs a scope.
  if (!scope) return not_authorized();
  sorted_json drivers = {
      {"com", "quillmere_app_script"}, {"mcp", "quillmere_app_call"}, {"osa", "quillmere_app_script"}};
  return McpOutcome::success(tool_error_result(
      sorted_json{{"apps", wire_of(app_values_with_driver(list_desktop_apps(args->refresh)))}, {"drivers", drivers}}));
}

// Only an integer exit code of 0 with no stop reason passes. A textual "stopped" outweighs the
// code, so a run stopped early with exitCode 0 is a failure, and so is an outcome with no exit
// code; a null "stopped" does not count.
bool outcome_failed(const sorted_json& outcome) {
  if (outcome.contains("stopped") && outcome["stopped"].is_string()) return true;
  auto code = outcome.find("exitCode");
  if (code == outcome.end() || !code->is_number_integer()) return true;
  return *code != 0;
}

McpOutcome app_script(const sorted_json& arguments, const ScopeRef& scope, const PromptDeliverer& deliver) {
  auto args = read_run_arguments(arguments);
  if (!args) return McpOutcome::error(-32602, "Expected app and script.");
  // This counts bytes, while maxLength in the tool's schema counts characters: 40000 two-byte
  // characters satisfy the schema but make 80000 bytes and are refused here. Exactly 65536 bytes
  // pass.
  if (args->script.size() > 65536) return McpOutcome::error(-32602, "The script is larger than 64 KiB.");
  if (!scope) return not_authorized();
  auto app = find_desktop_app(args->app);
  if (!app) return tool_failure("unknown-app", unknown_app_message(args->app));
  if (app->mcp)
    return tool_failure("wrong-driver", app->name +
                                            " is driven through its own MCP server: use quillmere_app_tools and "
                                            "quillmere_app_call.");
  // Taken before the consent step, so the time the user spends on the prompt falls after the start
  // that run_app_script receives with the limit.
  auto start = ToolClock::now();
  std::chrono::seconds limit(clamp_timeout_seconds(args->timeout_seconds));
  if (auto consent = ensure_app_consent(*app, scope, args->script, deliver); !consent) return tool_failure(consent.error());
  auto announce = [&](const std::optional<std::string>& hwnd) { announce_app_window(*app, scope, deliver, hwnd); };
  // A refusal is a (message, code) pair, hence second before first below; nothing means that the
  // script may go on to run_app_script.
  if (auto refused = run_app_script_checked(*app, scope->root_path, announce))
    return tool_failure(refused->second, refused->first);
  auto ran = run_app_script(*app, args->script, scope->root_path, limit, start);
  // A string means there is no outcome to show. A script that ran and failed arrives as JSON
  // instead and keeps its details for the agent, with isError set below.
  if (auto* error = std::get_if<std::string>(&ran)) return tool_failure("script-failed", *error);
  sorted_json outcome = std::move(std::get<sorted_json>(ran));
  // Stays empty unless the outcome names a window as text; announce then looks for the app's main
  // window. This happens for failed runs too.
  std::optional<std::string> hwnd;
  if (auto it = outcome.find("windowHwnd"); it != outcome.end() && it->is_string()) hwnd = it->get<std::string>();
  announce(hwnd);
  // Despite its name, tool_error_result also wraps ordinary answers in this code, so a failed run
  // has to be marked separately.
  sorted_json result = tool_error_result(outcome);
  if (outcome_failed(outcome)) result["isError"] = true;
  return McpOutcome::success(std::move(result));
}

// The app travels with its session because app_call needs its executable and name afterwards to
// announce the window.
struct OpenedSession {
  App app;
  AppMcpSessionRef session;
};

// The scope must not be null: it is dereferenced here, and both callers check it first. Consent
// comes before the start, so an app the user declines never gets its server started. Each refusal
// is returned as a finished outcome that the caller passes on as it is.
std::variant<OpenedSession, McpOutcome> open_app_mcp_session(const std::string& id, const ScopeRef& scope,
                                                             const PromptDeliverer& deliver) {
  auto app = find_desktop_app(id);
  if (!app) return tool_failure("unknown-app", unknown_app_message(id));
  if (!app->mcp) return tool_failure("wrong-driver", app->name + " is driven with quillmere_app_script (its com automation).");
  if (auto consent = ensure_app_consent(*app, scope, std::nullopt, deliver); !consent) return tool_failure(consent.error());
  auto started = start_app_mcp_session(scope->session_id, app->id, app->mcp->command, app->mcp->args, scope->root_path);
  if (auto* failure = std::get_if<AppCallFailure>(&started)) return app_failure(std::move(*failure));
  return OpenedSession{std::move(*app), std::get<AppMcpSessionRef>(std::move(started))};
}

constexpr std::string_view kExpectedAppArguments = "Expected app, and for a call its tool and arguments.";

// The reader shared with app_call also accepts tool, arguments and timeoutSeconds, but listing
// uses app alone and gives each page its own 30 seconds.
McpOutcome app_tools_call(const sorted_json& arguments, const ScopeRef& scope, const PromptDeliverer& deliver) {
  auto args = read_app_arguments(arguments);
  if (!args) return McpOutcome::error(-32602, std::string(kExpectedAppArguments));
  if (!scope) return not_authorized();
  auto opened = open_app_mcp_session(args->app, scope, deliver);
  if (auto* refused = std::get_if<McpOutcome>(&opened)) return std::move(*refused);
  auto& session = std::get<OpenedSession>(opened);
  sorted_json tools = sorted_json::array();
  sorted_json params = sorted_json::object();
  // The bound keeps a server that always sends another cursor from holding the call for ever: at
  // most 20 pages of 30 seconds, or ten minutes. After the last page the tools gathered so far are
  // returned, whereas a failure on any page discards them.
  for (int request = 1; request <= 20; ++request) {
    auto answer = app_mcp_request(session.session, "tools/list", params, 30s);
    if (auto* failure = std::get_if<AppCallFailure>(&answer)) return app_failure(std::move(*failure));
    const sorted_json& page = std::get<sorted_json>(answer);
    // An answer without a result arrives as null and ends the listing here, with what earlier
    // pages gave.
    if (!page.is_object()) break;
    if (auto it = page.find("tools"); it != page.end() && it->is_array())
      for (const auto& tool : *it) tools.push_back(tool);
    auto cursor = page.find("nextCursor");
    if (cursor == page.end() || !cursor->is_string()) break;
    params = {{"cursor", *cursor}};
  }
  return McpOutcome::success(tool_error_result(sorted_json{{"app", args->app}, {"tools", std::move(tools)}}));
}

McpOutcome app_call(const sorted_json& arguments, const ScopeRef& scope, const PromptDeliverer& deliver) {
  auto args = read_app_arguments(arguments);
  if (!args) return McpOutcome::error(-32602, std::string(kExpectedAppArguments));
  if (!scope) return not_authorized();
  if (!args->tool) return McpOutcome::error(-32602, "Expected the tool to run.");
  // The clock starts before the session is opened, so waiting for consent and starting the server
  // use up the caller's limit.
  auto start = ToolClock::now();
  std::chrono::nanoseconds limit = std::chrono::seconds(clamp_timeout_seconds(args->timeout_seconds));
  auto opened = open_app_mcp_session(args->app, scope, deliver);
  if (auto* refused = std::get_if<McpOutcome>(&opened)) return std::move(*refused);
  auto& session = std::get<OpenedSession>(opened);
  auto elapsed = ToolClock::now() - start;
  // With a limit of 120 s, an opening that took 50 s leaves 70 s for the request. One that took
  // 130 s leaves zero, which the next line raises to 1 s, so a call the user has just approved is
  // still sent.
  std::chrono::nanoseconds remaining = limit > elapsed ? limit - elapsed : std::chrono::nanoseconds(0);
  if (remaining <= 1s) remaining = 1s;
  // A call without arguments sends an empty object, so the server finds the member in every
  // request.
  sorted_json params = {{"name", *args->tool}, {"arguments", args->arguments.value_or(sorted_json::object())}};
  auto answer = app_mcp_request(session.session, "tools/call", std::move(params), remaining);
  if (auto* failure = std::get_if<AppCallFailure>(&answer)) return app_failure(std::move(*failure));
  announce_app_window(session.app, scope, deliver, std::nullopt);
  sorted_json& result = std::get<sorted_json>(answer);
  // A result that already has a content array is in the tool result form and passes through
  // unchanged, including the server's own isError; other shapes, null among them, are wrapped.
  if (result.is_object() && result.contains("content") && result["content"].is_array())
    return McpOutcome::success(std::move(result));
  return McpOutcome::success(tool_error_result(result));
}

sorted_json tool_arguments(const sorted_json& params) {
  if (params.is_object())
    if (auto it = params.find("arguments"); it != params.end()) return *it;
  return nullptr;
}

// A missing or non-text name gives empty text, which the handlers treat like any other name they
// do not compare against.
std::string tool_name(const sorted_json& params) {
  if (params.is_object())
    if (auto it = params.find("name"); it != params.end() && it->is_string()) return it->get<std::string>();
  return {};
}

class GatewayAppTools : public AppTools {
 public:
  std::vector<sorted_json> script_tool_definitions() override { return app_script_tool_definitions(); }
  std::vector<sorted_json> mcp_tool_definitions() override { return app_mcp_tool_definitions(); }
  McpOutcome handle_script_tool_call(const sorted_json& params, const ScopeRef& scope,
                                     const PluginGateway& gw) override {
    return handle_app_script_tool_call(params, scope, deliverer(gw));
  }
  McpOutcome handle_mcp_tool_call(const sorted_json& params, const ScopeRef& scope, const PluginGateway& gw) override {
    return handle_app_mcp_tool_call(params, scope, deliverer(gw));
  }

 private:
  // The handle is copied into the function, so the deliverer keeps no reference to the gateway it
  // was made from.
  static PromptDeliverer deliverer(const PluginGateway& gw) {
    fw::App app = gw.app;
    return [app](sorted_json prompt) { deliver_file_approval_prompt(app, std::move(prompt)); };
  }
};

}  // namespace

// Property names here and in mcp_tool_definitions' list have to match the member tables of the
// argument readers, which refuse unknown keys; a property added only to a schema would make the
// calls that use it fail.
std::vector<sorted_json> app_script_tool_definitions() {
  const std::string guidance(kAppGuidanceText);
  return {
      tool_definition("quillmere_list_apps", "List installed applications agents can script. " + guidance,
                      {{"refresh", {{"type", "boolean"}}}}, std::nullopt, true),
      tool_definition("quillmere_app_script",
                      "Run a script inside an installed application (id from quillmere_list_apps). Runs in this "
                      "terminal's project folder with the user's permissions; returns stdout, stderr, the exit code "
                      "and, when it was stopped early, why. " +
                          guidance,
                      {{"app", app_property()},
                       {"script", {{"type", "string"}, {"minLength", 1}, {"maxLength", 65536}}},
                       {"timeoutSeconds", timeout_schema()}},
                      sorted_json::array({"app", "script"}), false),
  };
}

std::vector<sorted_json> app_mcp_tool_definitions() {
  const std::string guidance(kAppGuidanceText);
  return {
      tool_definition("quillmere_app_tools",
                      "List the tools of an installed application that has its own MCP server (driver \"mcp\" in "
                      "quillmere_list_apps). " +
                          guidance,
                      {{"app", app_property()}}, sorted_json::array({"app"}), true),
      tool_definition(
          "quillmere_app_call",
          "Run one of an application's own MCP tools (names and arguments from quillmere_app_tools) in this "
          "terminal's project folder. The application's window is shown beside the terminal when it is open. A "
          "failure says why in its code: timed-out, cancelled, app-unavailable (its server could not start), "
          "app-stopped (its server ended; the next call starts it again) or app-failed (the application's own "
          "error).",
          {{"app", app_property()},
           {"tool", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}},
           {"arguments", {{"type", "object"}}},
           {"timeoutSeconds", timeout_schema()}},
          sorted_json::array({"app", "tool"}), false),
  };
}

// Any name but quillmere_list_apps is taken as a script call, so the caller must send only this
// group's two names here. The handler for the MCP pair works the same way, with quillmere_app_call
// as its fallback.
McpOutcome handle_app_script_tool_call(const sorted_json& params, const ScopeRef& scope,
                                       const PromptDeliverer& deliver) {
  if (tool_name(params) == "quillmere_list_apps") return list_apps(tool_arguments(params), scope);
  return app_script(tool_arguments(params), scope, deliver);
}

McpOutcome handle_app_mcp_tool_call(const sorted_json& params, const ScopeRef& scope, const PromptDeliverer& deliver) {
  if (tool_name(params) == "quillmere_app_tools") return app_tools_call(tool_arguments(params), scope, deliver);
  return app_call(tool_arguments(params), scope, deliver);
}

// Runs app consent through the file access approvals, with "app:" setting its subjects apart.
// Success means both that the user approved and that the scope is still active.
FileStatus ensure_app_consent(const App& app, const ScopeRef& scope, const std::optional<std::string>& script,
                              const PromptDeliverer& deliver) {
  auto discovered = discover_com_apps(false);
  std::string subject = "app:" + app_consent_key(app, discovered);
  // An app with no equal among the discovered ones is labelled with quillmere.json, so the user
  // sees where it comes from before agreeing.
  bool known = std::find(discovered.begin(), discovered.end(), app) != discovered.end();
  std::string label = known ? app.name : app.name + " (from quillmere.json)";
  std::optional<std::string> preview;
  if (script) preview = script_preview(*script);
  // Captures locals by reference, so it may be called only until this function returns. The
  // preview goes into the prompt alone; the script that runs is not shortened.
  PromptDeliverer with_preview = [&](sorted_json prompt) {
    if (prompt.is_object() && preview) prompt["script"] = *preview;
    deliver(std::move(prompt));
  };
  FileAccess& access = process_file_access();
  if (auto approved = request_file_access_approval(access, scope, subject, label, with_preview); !approved)
    return approved;
  // The user may take long to answer, so the scope is checked after the approval; otherwise an app
  // could be driven for a terminal that closed in the meantime.
  return ensure_scope_active(access, scope);
}

void announce_app_window(const App& app, const ScopeRef& scope, const PromptDeliverer& deliver,
                         const std::optional<std::string>& hwnd) {
  // A given hwnd that does not resolve to a window of the app announces nothing; the main window
  // is looked up only when no hwnd was given.
  auto window = hwnd ? resolve_app_window(app.executable, *hwnd) : find_app_main_window(app.executable);
  if (!window) return;
  deliver(sorted_json{{"appWindow",
                       {{"terminal", scope->session_id},
                        {"app", app.id},
                        {"name", app.name},
                        {"hwnd", window->hwnd},
                        {"title", window->title}}}});
}

std::shared_ptr<AppTools> make_gateway_app_tools() { return std::make_shared<GatewayAppTools>(); }

}  // namespace qm::plugins
