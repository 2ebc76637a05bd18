/*
 * Resolves a view's call id to the view and the plug-in session of its terminal, then either runs
 * one request against that session or replaces the view's stored resource with a newly fetched
 * one. Every failure returns as an error before later steps run, so a refused request never
 * reaches the plug-in and a failed reload leaves the old resource in place. A view whose terminal
 * has closed is refused on both paths.
 */
#include "plugins/views/view_requests.h"

#include "plugins/catalogue/catalogue.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/gateway/plugin_mcp.h"
#include "plugins/upstream/plugin_catalogue.h"
#include "plugins/views/canvas.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

constexpr std::chrono::seconds kViewRequestLimit{120};
constexpr std::chrono::seconds kReloadLimit{5};

struct Target {
  ViewRef view;
  std::shared_ptr<PluginUpstreamSession> session;
};

// The checks run in this order because the later ones dereference the view: its plug-in name finds
// the catalogue row, and its terminal must be set before it selects the session.
Result<Target> find_target(UpstreamSessions& sessions, std::string_view call_id) {
  ViewRef view = find_plugin_view(call_id);
  if (!view) return fail("This view has expired");
  if (!current_gateway()) return fail("Plugins are not running");
  auto row = find_catalogue_plugin(view->plugin);
  if (!row || !view->terminal) return fail("Plugins are not running");
  return Target{view, sessions.session(row, *view->terminal)};
}

// Missing arguments come back as JSON null, the same as an explicit null, so the caller has one
// case to test.
sorted_json arguments_of(const sorted_json& params) {
  if (params.is_object())
    if (auto it = params.find("arguments"); it != params.end()) return *it;
  return nullptr;
}

}  // namespace

Result<sorted_json> run_view_request(PluginView& view, PluginUpstreamSession& session, const std::string& method,
                                     const sorted_json& params) {
  if (view.terminal_closed.load()) return fail("The source terminal has closed.");
  if (method == "ping") return sorted_json::object();
  if (method == "tools/call") {
    const sorted_json* name_value = nullptr;
    if (params.is_object())
      if (auto it = params.find("name"); it != params.end()) name_value = &*it;
    if (!name_value || !name_value->is_string()) return fail("Missing tool name");
    const std::string& name = name_value->get_ref<const std::string&>();
    auto tool = TRY(session.find_upstream_tool_fresh(name));
    // A tool not visible to "app" is refused here, before anything is forwarded.
    if (!tool_visible_to(tool, "app")) return fail(name + " is not available to views");
    sorted_json arguments = arguments_of(params);
    std::optional<CanvasCheckpoint> checkpoint;
    // The checkpoint is prepared before the tool call, so arguments that can't be prepared fail
    // without the plug-in having seen the request.
    if (view.plugin == kCanvasPlugin && name == "save_checkpoint") checkpoint = TRY(prepare_checkpoint(view, arguments));
    sorted_json forwarded = {{"name", name}};
    // Only the name and non-null arguments go upstream; other members of `params` are dropped.
    if (!arguments.is_null()) forwarded["arguments"] = arguments;
    auto result = TRY(session.upstream_request("tools/call", forwarded, kViewRequestLimit));
    if (!checkpoint) return result;
    // A result flagged `isError` is still a successful reply to the view, but its checkpoint must
    // not be stored.
    if (result.is_object())
      if (auto e = result.find("isError"); e != result.end() && e->is_boolean() && e->get<bool>()) return result;
    TRY_STATUS(store_checkpoint(view, std::move(*checkpoint)));
    return result;
  }
  if (method == "resources/read") {
    const sorted_json* uri = nullptr;
    if (params.is_object())
      if (auto it = params.find("uri"); it != params.end()) uri = &*it;
    if (!uri || !uri->is_string()) return fail("Missing resource");
    return session.upstream_request("resources/read", {{"uri", *uri}}, kViewRequestLimit);
  }
  return fail(method + " is not supported");
}

// Fetches and checks first, replaces last.
Status reload_view_resource(PluginView& view, PluginUpstreamSession& session) {
  {
    // The lock covers just this test, so `state_mutex` isn't held during the fetch, which may take
    // seconds.
    std::lock_guard state(view.state_mutex);
    if (view.state.calling) return fail("The opening tool call is still working. Try reloading after it finishes.");
  }
  TRY_STATUS(check_canvas_reload(view));
  auto uri = view_resource_uri(view.tool);
  if (!uri) return fail("This call has no view resource.");
  auto content = TRY(session.fetch_view_resource(*uri, kReloadLimit));
  auto text = content.find("text");
  if (text == content.end() || !text->is_string()) return fail("The plugin returned no view HTML.");
  (void)TRY(inject_canvas_restore(view, text->get<std::string>()));
  // Tested after the fetch because the terminal may close while it runs.
  if (view.terminal_closed.load()) return fail("The source terminal has closed.");
  std::lock_guard lock(view.resource_mutex);
  view.resource = std::move(content);
  return {};
}

// `target` holds the session's shared pointer until the request returns, which keeps the
// references passed on valid.
Result<sorted_json> serve_view_request(UpstreamSessions& sessions, std::string_view call_id, const std::string& method,
                                 const sorted_json& params) {
  auto target = TRY(find_target(sessions, call_id));
  return run_view_request(*target.view, *target.session, method, params);
}

Status prepare_view_reload(UpstreamSessions& sessions, std::string_view call_id) {
  auto target = TRY(find_target(sessions, call_id));
  return reload_view_resource(*target.view, *target.session);
}

}  // namespace qm::plugins
