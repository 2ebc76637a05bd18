#pragma once
// Which terminals are doing work. A running JSON-lines agent session always
// is; a plain terminal is when something other than shells runs in the
// process tree under its shell: an interactive agent program or any other
// program. One process snapshot, turned into a table keyed by pid, is walked
// up the parent chain from each candidate process; a parent that started after
// its child is a reused pid and ends the walk.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/proc_info.h"

namespace qm::terminal {

struct ProcessInfo {
  std::optional<uint32_t> parent;
  uint64_t start_time = 0;  // clock ticks after boot
  std::optional<std::string> agent;
  bool ignored = false;  // ended (zombie or dead), or a headless agent run
  bool working = false;  // neither an agent nor a shell
};

using ProcessTable = std::unordered_map<uint32_t, ProcessInfo>;

// The base names that never count as work.
inline constexpr std::array<std::string_view, 11> kShellNames = {
    "sh", "cmd", "zsh", "env", "pwsh", "bash", "dash", "fish", "conhost", "powershell", "openconsole"};
// The agents whose terminals are restored by resuming the agent's session.
inline constexpr std::array<std::string_view, 10> kRestorableAgents = {
    "pi", "qwen", "grok", "droid", "codex", "claude", "gemini", "cursor", "copilot", "opencode"};

struct TerminalActivity {
  enum class Kind { Agent, Idle, Busy } kind = Kind::Idle;
  std::string agent;  // for Agent
  bool operator==(const TerminalActivity&) const = default;
};

bool is_restorable_agent(std::string_view agent);
// An agent run with a prompt on its command line (print, rpc or json modes; codex exec).
bool is_headless_agent_run(const std::optional<std::string>& agent, const std::vector<std::string>& words);
// The process name lower-cased (ASCII), without a trailing ".exe".
std::string process_base_name(std::string_view name);

// The table of the given processes (agent recognition through the session hooks).
ProcessTable build_process_table(const std::vector<ProcessEntry>& processes);
// The table of every process now.
ProcessTable build_process_table();

TerminalActivity classify_terminal(uint32_t pid, const ProcessTable& table);

// How many of the pids classify as Agent or Busy in one fresh snapshot; an
// empty list takes no snapshot.
size_t count_busy_pids(const std::vector<uint32_t>& pids);

// Running JSON-lines sessions plus the busy plain terminals.
size_t count_busy_sessions();

}  // namespace qm::terminal
