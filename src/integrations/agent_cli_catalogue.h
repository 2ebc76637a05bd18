#pragma once
// The agent CLIs the program knows by name. The order is observable: the list
// of installed agents follows it, and an npm launcher's name picks the first
// row whose command it matches.
#include <span>
#include <string_view>

namespace qm::integrations {

struct AgentCliSpec {
  std::string_view id;       // the agent id other areas key on
  std::string_view name;     // shown by the page
  std::string_view command;  // the program name looked up
  std::string_view package;  // the npm package that installs it; empty when not from npm
};

std::span<const AgentCliSpec> agent_cli_catalogue();

}  // namespace qm::integrations
