#pragma once
// The headless back ends of the built-in agent: when Codex or Gemini CLI is
// the chosen AI service, the complete command line the agent is to run (kept
// inside the workspace and away from the network, hooks and MCP servers) and
// the CLI's configuration folder, as environment variables for the agent.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::agent {

// Variable name to value, in ascending byte order of the names.
using EnvMap = std::map<std::string, std::string>;

// {"args":[...],"program":"..."}: compact, "args" first, non-ASCII as it is.
std::string agent_command_text(const std::string& program, const std::vector<std::string>& args);

// Nothing unless Codex is the chosen service; else CODEX_HOME and QUILLMERE_CODEX_COMMAND.
Result<std::optional<EnvMap>> codex_agent_env();

// Nothing unless Gemini CLI is the chosen service; else the policy's
// variables, GEMINI_CLI_HOME and QUILLMERE_GEMINI_COMMAND. Writes the agent
// policy files when their content differs.
Result<std::optional<EnvMap>> gemini_agent_env();

// null or the map as a JSON object of strings.
fw::json env_map_json(const std::optional<EnvMap>& map);

}  // namespace qm::agent
