#pragma once
// What a view's frame asks of its plug-in through the page (ping, tools/call,
// resources/read), and the fresh resource read before the page reloads a view.
#include <string_view>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"
#include "plugins/upstream/upstream_session.h"
#include "plugins/views/plugin_views.h"

namespace qm::plugins {

// Bodies of `plugin_view_request` and `plugin_prepare_reload`, over the process's sessions.
Result<fw::sorted_json> serve_view_request(UpstreamSessions& sessions, std::string_view call_id, const std::string& method,
                                 const fw::sorted_json& params);
Status prepare_view_reload(UpstreamSessions& sessions, std::string_view call_id);

Result<fw::sorted_json> run_view_request(PluginView& view, PluginUpstreamSession& session, const std::string& method,
                                         const fw::sorted_json& params);
Status reload_view_resource(PluginView& view, PluginUpstreamSession& session);

}  // namespace qm::plugins
