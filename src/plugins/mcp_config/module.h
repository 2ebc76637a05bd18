#pragma once
#include <memory>

#include "framework/module.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/mcp_config/bridge_registration.h"

namespace qm::mcp_config {

// Agents' MCP configuration: the user's MCP servers listed, added and removed
// in every installed agent, and this program's bridge entry written into (and,
// on removal of the integrations, taken out of) each agent's file.
// `clients` are the registered external clients, whose bridge entries go too.
fw::Module mcp_config_module(std::shared_ptr<McpClientRegistry> clients);

// Caller identification's view of the agent table: each agent's configuration
// file and the check that it runs this install's bridge.
void add_agent_table(plugins::GatewayNeighbours& neighbours);

}  // namespace qm::mcp_config
