/*
 * Tells from a snapshot of the process list whether a terminal is idle, busy or running an agent.
 * build_process_table notes each process's parent, start time and agent, and whether it counts as
 * work. classify_terminal then walks upward from each candidate until it meets the terminal's pid,
 * looking for agents before other programs. count_busy_sessions gathers pids from the running
 * sessions and has count_busy_pids judge them all against one table.
 */
#include "terminal/busy_terminals.h"

#include <algorithm>

#include "core/text.h"
#include "integrations/agent_recognition.h"
#include "terminal/pty_session.h"

namespace qm::terminal {
namespace {

// Both limits make a walk end even if the parent links formed a circle.
constexpr int kAgentWalkSteps = 32;
constexpr int kWorkingGenerations = 32;  // generations 0 to 31

// The parent of `pid` in the table, unless the walk must stop there.
const ProcessInfo* walk_up(const ProcessTable& table, const ProcessInfo& child, uint32_t& pid) {
  if (!child.parent) return nullptr;
  auto it = table.find(*child.parent);
  if (it == table.end()) return nullptr;
  if (it->second.start_time > child.start_time) return nullptr;  // the parent's pid was reused
  pid = it->first;
  return &it->second;
}

// An agent outside kRestorableAgents counts as plain busy, without its name.
TerminalActivity agent_activity(const std::string& agent) {
  if (is_restorable_agent(agent)) return {TerminalActivity::Kind::Agent, agent};
  return {TerminalActivity::Kind::Busy, {}};
}

}  // namespace

bool is_restorable_agent(std::string_view agent) {
  return std::find(kRestorableAgents.begin(), kRestorableAgents.end(), agent) != kRestorableAgents.end();
}

bool is_headless_agent_run(const std::optional<std::string>& agent, const std::vector<std::string>& words) {
  if (!agent || !is_restorable_agent(*agent)) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-p" || w == "--print" || w == "--prompt" || w == "--mode=rpc" || w == "--mode=json") return true;
    if (w.starts_with("--print=") || w.starts_with("--prompt=")) return true;
    // The value may be the next word: "--mode json" matches, "--mode" as the last word does not.
    if (w == "--mode" && i + 1 < words.size() && (words[i + 1] == "json" || words[i + 1] == "rpc")) return true;
    if (*agent == "codex" && w == "exec") return true;
  }
  return false;
}

std::string process_base_name(std::string_view name) {
  std::string base = ascii_lower(name);
  // "Bash.EXE" becomes "bash", so it can match an entry of kShellNames.
  if (base.size() >= 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

ProcessTable build_process_table(const std::vector<ProcessEntry>& processes) {
  ProcessTable table;
  table.reserve(processes.size());
  for (const auto& p : processes) {
    ProcessInfo info;
    // A parent pid of zero or less stays unset, which ends a walk there.
    if (p.stat.ppid > 0) info.parent = static_cast<uint32_t>(p.stat.ppid);
    info.start_time = p.stat.start_ticks;
    info.agent = integrations::identify_agent_cli(p.stat.name, p.exe, p.cmdline);
    // An ignored agent is no candidate but keeps its `agent`, so it still stops walks that pass
    // through it.
    info.ignored = p.stat.ended() || is_headless_agent_run(info.agent, p.cmdline);
    const std::string base = process_base_name(p.stat.name);
    const bool shell = std::find(kShellNames.begin(), kShellNames.end(), base) != kShellNames.end();
    info.working = !shell && !info.agent;
    table.emplace(static_cast<uint32_t>(p.stat.pid), std::move(info));
  }
  return table;
}

ProcessTable build_process_table() { return build_process_table(snapshot_processes()); }

TerminalActivity classify_terminal(uint32_t pid, const ProcessTable& table) {
  auto self = table.find(pid);
  if (self == table.end()) return {};
  const ProcessInfo& terminal = self->second;

  // The terminal's own process is tested here, since the walk below starts at a candidate's
  // parent.
  if (terminal.agent && !terminal.ignored) return agent_activity(*terminal.agent);

  if (!terminal.agent) {
    // An agent running somewhere below the shell, not inside another agent.
    for (const auto& [candidate_pid, candidate] : table) {
      if (!candidate.agent || candidate.ignored) continue;
      const ProcessInfo* cur = &candidate;
      uint32_t cur_pid = candidate_pid;
      for (int step = 0; step < kAgentWalkSteps; ++step) {
        cur = walk_up(table, *cur, cur_pid);
        if (!cur) break;
        if (cur_pid == pid) return agent_activity(*candidate.agent);
        // An agent started by another agent is passed over; the outer one is a candidate of its
        // own unless ignored.
        if (cur->agent) break;
      }
    }
  }

  // Any other program below the shell (the shell itself included), outside every agent.
  for (const auto& [candidate_pid, candidate] : table) {
    if (!candidate.working || candidate.ignored) continue;
    const ProcessInfo* cur = &candidate;
    uint32_t cur_pid = candidate_pid;
    // Generation 0 is the candidate itself, so a terminal started directly on a program that is
    // neither shell nor agent is busy at once.
    for (int generation = 0; generation < kWorkingGenerations && cur; ++generation) {
      // Tested before the pid, so what an agent started does not count, and a terminal that is
      // itself an ignored agent run ends up idle.
      if (cur->agent) break;
      if (cur_pid == pid) return {TerminalActivity::Kind::Busy, {}};
      cur = walk_up(table, *cur, cur_pid);
    }
  }
  return {TerminalActivity::Kind::Idle, {}};
}

size_t count_busy_pids(const std::vector<uint32_t>& pids) {
  // Spares the process snapshot when there is nothing to judge.
  if (pids.empty()) return 0;
  ProcessTable table = build_process_table();
  size_t count = 0;
  for (uint32_t pid : pids) {
    if (!table.contains(pid)) continue;  // ended meanwhile
    if (classify_terminal(pid, table).kind != TerminalActivity::Kind::Idle) ++count;
  }
  return count;
}

size_t count_busy_sessions() {
  size_t count = 0;
  std::vector<uint32_t> pids;
  for (auto& [id, slot] : list_session_slots()) {
    // Held for this slot's turn only; the process snapshot comes after the loop, with no slot
    // locked by it.
    auto lock = lock_slot(*slot);
    PtySession* session = lock->get();
    if (!session || !session_child_running(*session)) continue;
    // Such a session counts as busy for as long as its child runs, without a look at the process
    // table.
    if (session->parse_jsonl) ++count;
    else if (session->pid) pids.push_back(*session->pid);
  }
  return count + count_busy_pids(pids);
}

}  // namespace qm::terminal
