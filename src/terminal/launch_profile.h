#pragma once
// Launch profiles: a program (as a rule an agent CLI) that the user starts in a
// new terminal, directly or inside a shell that stays open after it. The page
// keeps the profiles; resolve_terminal_profile checks one and answers the
// program and arguments to open the terminal with. Nothing is kept between calls.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "terminal/shell_wrappers.h"

namespace qm::terminal {

// The shell that hosts a profile: its executable and its own arguments, which go
// in front of everything the wrapper adds.
struct ShellHost {
  std::string path;
  std::vector<std::string> args;
};

struct LaunchProfile {
  std::string id;    // the page's own; not read here
  std::string name;  // shown in the menu
  std::string program;
  std::vector<std::string> args;    // literal arguments; no shell parses them
  std::optional<ShellHost> shell;  // nothing: the program is the terminal's process
};

// Reads a profile from the page's JSON: an object with exactly the keys "id",
// "name", "program", "args" and optionally "shell" (null or {"path","args"}), or
// the array form [id, name, program, args, shell] ([path, args] for the shell).
// The failure is the reader's message, which the command layer frames.
Result<LaunchProfile> read_launch_profile(const fw::json& value);

inline constexpr size_t kMaxProfileNameBytes = 128;
inline constexpr size_t kMaxProfileArgs = 256;
inline constexpr size_t kMaxProfileArgBytes = 16384;

// The agent-CLI steps that turn a found program into a command to run. They belong
// to the integrations area; each failure is the sentence shown to the user.
struct CliProgramSteps {
  // The file that really runs (an npm launcher becomes its package's entry script).
  std::function<Result<std::string>(const std::string& candidate)> resolve_entry_point;
  // Checks the file as a user-chosen Codex program without a configuration folder.
  std::function<Status(const std::string& file)> validate;
  // The command that runs the file (a JavaScript entry runs through its runtime).
  std::function<Result<ProfileCli>(const std::string& file)> command;
};

// Steps for a program that runs as it is: the file is its own entry point, is
// not checked further, and starts without a runtime in front of it (a script's
// "#!" line picks its interpreter).
CliProgramSteps direct_cli_program_steps();

// The steps the launcher uses, those of the integrations area: launchers
// followed to their entry, the program checked as a runnable CLI, JavaScript
// entries run by node.
CliProgramSteps cli_program_steps();

// The launch answered for a profile: {"shellPath": ..., "shellArgs": [...]}.
struct ProfileLaunch {
  std::string shell_path;
  std::vector<std::string> shell_args;
  bool operator==(const ProfileLaunch&) const = default;
};

Result<ProfileLaunch> resolve_profile_launch(const LaunchProfile& profile, const CliProgramSteps& steps);

// The command body of `resolve_terminal_profile`: the ProfileLaunch as JSON, or the sentence.
Result<fw::json> resolve_terminal_profile(const LaunchProfile& profile, const CliProgramSteps& steps);

}  // namespace qm::terminal
