#pragma once
// The plug-ins page: its state, connecting the agents, and the external MCP
// clients the user registers.
#include <memory>

#include "framework/module.h"
#include "plugins/mcp_config/bridge_registration.h"

namespace qm::plugin_registry {

fw::Module plugin_registry_module();
// The registered clients as the agent configuration area reaches them.
std::shared_ptr<mcp_config::McpClientRegistry> registry_for_agents();

}  // namespace qm::plugin_registry
