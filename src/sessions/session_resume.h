#pragma once
// Which reported agent sessions can be continued, and the arguments that
// continue them: the agent's resume option with the session reference, the
// session's permission mode and the launch flags that are safe to carry over.
// Every value that reaches a command line is checked here first; a check that
// fails gives no resume (or drops one flag), never an error.
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/session_report.h"
#include "terminal/launch_args.h"

namespace qm::sessions {

struct ResumeSpec {
  std::string_view id;           // the report's "agent"
  std::string_view program;      // executable stem, first word of a typed resume line
  std::string_view package;      // package folder of a node or bun launch
  std::string_view resume_flag;  // precedes the session reference (codex: a subcommand)
};

// The agents whose sessions resume, in a fixed order. Program and package
// come from the agent CLI catalogue (its command, and the last folder of its
// npm package or else the command); the resume option is this table's own.
std::span<const ResumeSpec> resume_specs();

const ResumeSpec* find_resume_spec(std::string_view agent_id);

struct AgentResume {
  std::string agent;    // the resume table's agent id
  std::string program;  // and the program it runs
  // Each group is a flag, or a flag and its value; the first is the resume
  // flag and the session reference.
  std::vector<std::vector<std::string>> groups;
};

// The resume of a report, or nothing when it can't be continued.
std::optional<AgentResume> agent_resume_args(const Report& report);

// A report never raises permissions: whatever runs in the terminal can write
// it. A group that skips the agent's approvals (or turns its sandbox off) is
// kept only when the launch being restored asks for such a bypass itself.
bool is_bypass_group(const AgentResume& resume, const std::vector<std::string>& group);
void drop_unasked_bypass(AgentResume& resume, bool launch_asks_bypass);
// Whether a launch (program first) asks the agent to skip approvals or its sandbox.
bool launch_asks_bypass(const std::vector<std::string>& command_line);

// Whether the command runs the program named (directly, or as a node or bun
// script of its package), and how many leading arguments belong to the launch.
terminal::AgentMatch program_is_agent(std::string_view program_name, const terminal::ProfileCli& command);

// The argument groups as one line to type into a shell, or nothing.
std::optional<std::string> resume_command_line(const AgentResume& resume, bool powershell_quoting);
std::optional<std::string> resume_command_line(const Report& report, bool powershell_quoting);

// Single-quoted for a POSIX shell ("'" as '\'') or for PowerShell (quotes doubled).
std::string quote_shell_arg(std::string_view text, bool powershell_quoting);

}  // namespace qm::sessions
