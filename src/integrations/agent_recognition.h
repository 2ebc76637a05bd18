#pragma once
// Recognising agent programs, for the terminals and the plug-in gateway alike:
// the caller-agent table (the 14 agents whose callers the gateway tells apart,
// in a fixed order that decides ties), the match of a program name against an
// agent id, the client-label patterns, and the recognition of a process from
// its name, executable and arguments (including agents that run as a script
// under node, bun or deno, found by their npm package).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::integrations {

struct CallerAgentSpec {
  std::string_view id;
  std::string_view display_name;
  std::vector<std::string_view> label_patterns;
};

// The 14 rows in their fixed order.
const std::vector<CallerAgentSpec>& caller_agents();

// A row of the agent CLI catalogue as far as recognition reads it.
struct AgentPackage {
  std::string id;
  std::string npm_package;  // empty when the agent has none
};

// The agent CLI catalogue in its own order, as recognition reads it (the
// catalogue is the one table of agents' npm packages).
const std::vector<AgentPackage>& agent_packages();
// The packages of the caller-agent table, in table order, from the catalogue.
std::vector<AgentPackage> caller_agent_packages();

// Whether `name` is the program of agent `id` ("codex", "codex.exe",
// "gemini-cli", "codex-x86_64-..."; not "claude-desktop" nor "pi-coding-agent" for pi).
bool agent_name_matches(std::string_view name, std::string_view id);

std::optional<std::string> agent_display_name(std::string_view id);

// The agent a client label names ("claude-code/2.0.1" is claude), or nothing.
std::optional<std::string> agent_from_client_label(std::string_view label);

// The agent program a process is, from its name, executable path and
// arguments (program first), or nothing. `packages` is the catalogue to search
// for script agents.
std::optional<std::string> identify_agent_cli(std::string_view name, std::string_view exe,
                                              const std::vector<std::string>& args,
                                              const std::vector<AgentPackage>& packages);
// The same with the process's catalogue.
std::optional<std::string> identify_agent_cli(std::string_view name, std::string_view exe,
                                              const std::vector<std::string>& args);

}  // namespace qm::integrations
