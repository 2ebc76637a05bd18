#pragma once
#include "framework/module.h"
#include "plugins/gateway/neighbours.h"

namespace qm::mcp_config {

// Agents' MCP configuration: the user's MCP servers listed, added and removed
// in every installed agent, and this program's bridge entry written into (and,
// on removal of the integrations, taken out of) each agent's file.
fw::Module mcp_config_module();

// Caller identification's view of the agent table: each agent's configuration
// file and the check that it runs this install's bridge.
void add_agent_table(plugins::GatewayNeighbours& neighbours);

}  // namespace qm::mcp_config
