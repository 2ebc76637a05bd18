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

McpOutcome dispatch_mcp_request(const std::string& method, const wjson& params, const McpCaller& caller,
                                const std::vector<EnabledPlugin>& plugins, const PluginGateway& gateway,
                                const ScopeRef& scope);

}  // namespace qm::plugins
