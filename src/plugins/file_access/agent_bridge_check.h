#pragma once
// Until the agent MCP configuration area lands, the least the gateway needs to
// let an agent program use files: Claude Code's user configuration
// ("~/.claude.json", detected by "~/.claude" or $CLAUDE_CONFIG_DIR) and the
// check that its "quillmere" server runs this install's bridge. That area
// replaces these slots with its whole agent table.
#include "plugins/gateway/neighbours.h"

namespace qm::plugins {

std::vector<AgentConfigTarget> claude_config_targets(const std::filesystem::path& home);
// Registered when mcpServers.quillmere's args hold the bridge path; a
// disabled entry carries an error.
AgentRegistration check_bridge_entry(std::string_view text, const std::string& bridge_path);
void install_claude_bridge_check(GatewayNeighbours& neighbours);

}  // namespace qm::plugins
