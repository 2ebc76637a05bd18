#pragma once
// `quillmere-agent-helper statusline-relay <hooks folder>`: Claude Code's
// status-line command. Saves the received "rate_limits" in the Claude
// folder's "quillmere-usage.json", then runs the user's previous status line
// (the chain file) with the same input and prints its output. A chain that
// runs past 10 s is ended with its whole session and nothing is printed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::agent_helper {

// Saves the usage reading when it is newer than the saved one. Never fails visibly.
void save_claude_usage(const std::filesystem::path& claude_dir, const std::string& input, int64_t now);

// The chained command's output, or empty when there is none, it failed to
// start or it ran past `limit`.
std::string run_chain(const std::string& command, const std::string& input, std::chrono::milliseconds limit);

// The whole subcommand; always answers 0.
int run_statusline_relay(const std::vector<std::string>& args);

}  // namespace qm::agent_helper
