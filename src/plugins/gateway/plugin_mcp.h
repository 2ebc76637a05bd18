#pragma once
// The MCP server "quillmere" as the enabled remote plug-ins make it up:
// initialize, the merged tool list under "<plugin id>_<tool>" names, tool calls
// forwarded to the owning plug-in, the gateway's own resource, and the fixed
// answers of prompts/list and ping. Built-in tools are added by the dispatch.
#include <optional>
#include <string>
#include <vector>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct PluginGateway;
class PluginViews;

inline constexpr const char* kServerName = "quillmere";
inline constexpr const char* kServerTitle = "Quillmere plugins";
inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::chrono::seconds kForwardedCallLimit{120};

McpOutcome handle_plugin_mcp_request(const std::string& method, const fw::sorted_json& params, const McpCaller& caller,
                                     const std::vector<EnabledPlugin>& plugins, const PluginGateway& gateway);

// Logs "[plugins] <id>: <text>" once per plug-in and text for the life of the
// process, with the plug-in's own words made harmless.
void log_plugin_once(const std::string& plugin_id, const std::string& text);

// The view resource URI of a tool definition ("ui://..."), or nothing.
std::optional<std::string> view_resource_uri(const fw::sorted_json& tool);
// False only when _meta.ui.visibility is an array without the word.
bool tool_visible_to(const fw::sorted_json& tool, std::string_view audience);
// A failure text becomes an error tool result; a value passes unchanged.
fw::sorted_json error_to_tool_result(Result<fw::sorted_json> result);

}  // namespace qm::plugins
