#pragma once
// The plug-ins page: its state, connecting the agents, and the external MCP
// clients the user registers.
#include <memory>

#include "framework/module.h"
#include "plugins/mcp_config/bridge_registration.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugin_registry {

// The page shows the sign-ins `sign_ins` holds.
fw::Module plugin_registry_module(std::shared_ptr<plugins::SignInStore> sign_ins);
// The registered clients as the agent configuration area reaches them.
std::shared_ptr<mcp_config::McpClientRegistry> registry_for_agents();

}  // namespace qm::plugin_registry
