#pragma once
#include "framework/module.h"

namespace qm::mcp_config {

// Agents' MCP configuration: the user's MCP servers listed, added and removed
// in every installed agent, and this program's bridge entry written into (and,
// on removal of the integrations, taken out of) each agent's file.
fw::Module mcp_config_module();

}  // namespace qm::mcp_config
