#pragma once
// Finding the built-in agent and how to start it: a native program beside the
// executable (or in a "binaries" folder), or in a source tree the agent's
// script run by bun or node. Nothing is cached: every call probes again.
//
// Only a development build (QUILLMERE_DEV_AGENT_RUNNER) also looks below the
// current folder; a release never runs a script that a project it opened
// happens to ship, since the runner is handed the provider's key.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::agent {

struct AgentRunner {
  std::string agent_path;   // the agent program or script found
  std::string runner_path;  // what to start: the JavaScript runtime, or the agent itself
  std::string name;         // "bun", "node" or "quillmere-agent"
  std::vector<std::string> args;  // before everything else: empty or ["--experimental-strip-types"]
  bool operator==(const AgentRunner&) const = default;
};

// {"agentPath", "runnerPath", "name", "args"}
fw::json agent_runner_json(const AgentRunner& runner);

// Whether the agent is a script: the path ends in ".js" or ".ts", any case.
bool is_agent_script(std::string_view path);

// The places looked at, in order, as texts (not canonical).
std::vector<std::string> agent_path_candidates();

// The first candidate that is an existing file (not a folder), canonical;
// "quillmere-agent CLI not found. Tried: <candidates joined by ", ">" otherwise.
Result<std::string> resolve_agent_path();

// How to start the agent found by resolve_agent_path (its error unchanged).
Result<AgentRunner> resolve_agent_runner();

}  // namespace qm::agent
