#pragma once
// The one dispatch of every JSON-RPC request: built-in tool calls go straight
// to their owners; everything else to the plug-in methods, whose answer is then
// widened with the built-in tools when the caller's terminal has a file scope.
#include <string>
#include <vector>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct PluginGateway;

extern const std::string_view kAppGuidanceText;

// The result of tools/list as JSON text, the same as dispatch_mcp_request's
// result with the revision in "_meta": the plug-ins' tools as their sessions
// list them now, then (with a file scope) the built-in tools, whose text is
// kept per catalogue revision instead of being built for every request.
// Appended to `out`, which may hold the start of the answer already.
void append_tools_list_result_text(std::string& out, const std::vector<EnabledPlugin>& plugins,
                                   const PluginGateway& gateway, const ScopeRef& scope, const std::string& revision);

McpOutcome dispatch_mcp_request(const std::string& method, const fw::sorted_json& params, const McpCaller& caller,
                                const std::vector<EnabledPlugin>& plugins, const PluginGateway& gateway,
                                const ScopeRef& scope);

}  // namespace qm::plugins
