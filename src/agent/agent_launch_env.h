#pragma once
// The only way the built-in agent's credential reaches a process: the
// provider key, or the command line of a headless Codex / Gemini CLI back
// end, handed out only to exactly the configured runner started with the
// agent's own argument form. Used by the terminal launcher for JSON-lines
// sessions and by scheduled runs of the agent.
#include <string>
#include <vector>

#include "agent/agent_backends.h"
#include "core/result.h"

namespace qm::agent {

inline constexpr const char* kNotTheRunner = "Agent credentials are only available to the configured sidecar runner.";
inline constexpr const char* kInvalidLaunchArgs = "Invalid Quillmere agent launch arguments.";

// program: what is about to be started; args: its arguments without it.
// A relative program never matches (a terminal would run whatever PATH finds).
Result<EnvMap> agent_launch_env(const std::string& program, const std::vector<std::string>& args);

// Whether the arguments after the runner's prefix have the agent's form.
bool valid_agent_arguments(const std::vector<std::string>& agent_part);

}  // namespace qm::agent
