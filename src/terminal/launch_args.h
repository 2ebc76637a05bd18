#pragma once
// Questions answered from a terminal's launch alone (a program and its argument
// list, often an agent wrapped in a shell): did the agent get told to skip its
// approval prompts, which PATH does the terminal get, which plain shell stands
// behind the launch, and how does the launch look resuming the agent's session.
// Nothing here fails: an unanswerable question gives no or nothing.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/shell_wrappers.h"

namespace qm::terminal {

// True when the command line (the program first, then its arguments) tells the
// agent to skip its approval prompts ("--yolo", "--dangerously-skip-permissions",
// "-a never", "-y" beside gemini or qwen, ...). Every element is split at white
// space first, so a whole command passed as one "-c" argument is seen word by word.
bool has_permission_bypass(std::span<const std::string> command_line);

// The word's file name (after the last "/" or "\"), without trailing ".exe" and
// then ".cmd" (lower-case suffixes only), ASCII lower-cased.
std::string command_base_name(std::string_view word);

// The PATH a terminal gets: the inherited one, with the launcher folder appended
// when it is not in it already. Entries are compared exactly (Linux file names
// are case-sensitive) after trailing "/" are removed.
std::string terminal_path_value(std::string_view inherited_path, const std::optional<std::string>& launcher_folder);

// The same, with the process-wide launcher folder (see set_launcher_folder_source).
std::string terminal_path_value(std::string_view inherited_path);

// Where the launcher folder comes from: start-up installs the lookup of the
// folder beside the executable that holds the command-line launcher (a lookup
// that is made once per process and shared). Without one there is no folder.
void set_launcher_folder_source(std::function<std::optional<std::string>()> source);
std::optional<std::string> launcher_folder();

// True when the program's file stem, lower-cased, names a shell (sh, zsh, bash,
// fish, pwsh, powershell, cmd); "cmd" does not count for the agent "pi".
bool is_shell_program(std::string_view program, std::string_view agent_id);

// True when some argument tells a shell to run a command or a script ("-c",
// "/c", "/k", "-file", "-command", "-encodedcommand", "-commandwithargs").
bool has_shell_command_flag(std::span<const std::string> args);

// Whether the agent recognition knows a program as an agent CLI: given a client
// label, an executable path and the command line as words.
using IdentifyAgentCli = std::function<bool(std::string_view label, std::string_view executable,
                                            std::span<const std::string> command_line)>;

// The shell to open when an agent can't be resumed: a known agent started directly
// falls back to the user's shell ($SHELL, else /bin/sh).
std::string fallback_shell();

// The plain interactive shell behind a launch, or nothing (a shell busy with
// someone else's command, a program that is no shell, a launch that can't be
// taken apart). With keep_wrapped_shell, a wrapped launch of anything gives its shell.
std::optional<ProfileCli> plain_shell_launch(std::string_view program, std::span<const std::string> args,
                                             bool keep_wrapped_shell, const IdentifyAgentCli& identify_agent_cli);

// What resumes an agent's reported session: its agent id and the resume arguments
// in ordered groups (the report's own form of "--resume <id>" and the like).
struct AgentResume {
  std::string agent_id;
  std::vector<std::vector<std::string>> groups;
};

// Whether the inner command runs the agent, and how many of its leading arguments
// belong to starting it (1 when a JavaScript runtime runs the agent's script).
struct AgentMatch {
  bool is_agent = false;
  size_t leading_args = 0;
};
using ProgramIsAgent = std::function<AgentMatch(std::string_view agent_id, const ProfileCli& inner)>;

// The argument list that relaunches the same program with the agent resuming its
// session: the wrapper is kept byte for byte and only the agent's own arguments
// are replaced by the resume groups. Nothing when the launch can't be taken apart
// or does not run that agent.
std::optional<std::vector<std::string>> build_resume_args(std::string_view program, std::span<const std::string> args,
                                                          const AgentResume& resume,
                                                          const ProgramIsAgent& program_is_agent);

}  // namespace qm::terminal
