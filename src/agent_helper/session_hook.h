#pragma once
// `quillmere-agent-helper session-hook <agent>`: run by the hook stub of a
// hook-based agent with the hook's JSON payload on stdin. It finds which agent
// CLI owns the terminal pane (the nearest agent among its ancestors, since
// agents import each other's hooks) and replaces the pane's session report
// (the file named by QUILLMERE_SESSION_REPORT). It never disturbs the agent:
// nothing is printed and every failure just ends it.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::agent_helper {

// One process as the ancestor walk sees it.
struct ProcessView {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long start_ticks = 0;
  std::string comm;  // the kernel's short name
  std::string exe = {};  // may be empty
  std::vector<std::string> argv = {};
};

// An agent found among the ancestors: its id, its argv and where its own
// arguments start (after the program, the "#!" script or node's entry script).
struct FoundAgent {
  std::string agent;
  std::vector<std::string> argv;
  size_t start = 1;
};

using ProcessReader = std::function<std::optional<ProcessView>(pid_t pid)>;

// The agent one process is, if any (argv[0], comm and exe; node and bun by
// their entry script's package; a "#!" script by its name).
std::optional<FoundAgent> agent_of_process(const ProcessView& process);

// Walks at most ten parents from `self`, through shells only; a parent that
// started after its child (a reused pid) ends the walk.
std::optional<FoundAgent> find_agent(pid_t self, const ProcessReader& read);
// /proc as a ProcessReader.
std::optional<ProcessView> read_process(pid_t pid);

// A print or headless run: "-p", "--print" or "--prompt" (alone or with "=")
// among its own arguments, or codex's "exec".
bool is_print_run(const FoundAgent& found);

std::vector<std::string> launch_flags(const std::string& agent, const std::vector<std::string>& args, size_t start);
std::optional<std::string> claude_launch_mode(const std::vector<std::string>& args, size_t start);

struct HookInput {
  std::string agent_arg;
  std::string payload;  // stdin
  std::optional<std::string> report_path;
  bool cursor_version_env = false;
  pid_t self = 0;
};

// The report to write, as its ASCII JSON text, or nothing. `previous` is the
// earlier report's text, if one could be read.
std::optional<std::string> session_report_for(const HookInput& input, const std::optional<std::string>& previous,
                                              const ProcessReader& read);

// The whole subcommand; always answers 0.
int run_session_hook(const std::vector<std::string>& args);

// The JSON text with every character above 126 as \uXXXX (lower-case hex).
std::string ascii_json(const fw::json& value);

}  // namespace qm::agent_helper
