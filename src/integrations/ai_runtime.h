#pragma once
// The rules that turn a stored AiRuntime into something runnable: the program
// of an AI service ("codex", "claude", "gemini"), its configuration folder, the
// variable that points a CLI at that folder, and the check made before a
// runtime is stored. Stateless: every call reads the environment and the disk.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "integrations/integrations_record.h"
#include "platform/process.h"

namespace qm::integrations {

// "~" and "~/..." against the home folder (USERPROFILE, else HOME); other text
// unchanged. The result must be absolute, else "Use an absolute path or ~/ for
// the configuration folder." (also for "~" without a home folder).
Result<std::filesystem::path> expand_home_path(std::string_view text);

// The path itself when its last component is exactly ".gemini", else the path joined with ".gemini".
std::filesystem::path gemini_config_folder(const std::filesystem::path& path);

// The service's configuration folder: the chosen folder (for Gemini CLI its
// ".gemini" folder), else CODEX_HOME / CLAUDE_CONFIG_DIR when absolute
// (agent_folder_var: empty or relative counts as unset), else
// ~/.codex, ~/.claude, or Gemini CLI's home folder. Not checked for existence.
// Ids other than codex and gemini follow Claude Code's rules.
Result<std::filesystem::path> ai_home_dir(const AiRuntime& runtime, std::string_view id);

// Sets the folder variable on a prepared command: CODEX_HOME or
// CLAUDE_CONFIG_DIR only when a folder was chosen; GEMINI_CLI_HOME (the parent
// of the ".gemini" folder) always. Our own environment is never changed.
Status apply_ai_home_env(const AiRuntime& runtime, ProcessSpec& command, std::string_view id);

// The program to run: the chosen one (a path, "~/" path or bare command name
// found on the CLI search path; an npm launcher becomes its package entry), or
// the default one when none is chosen. Nothing when none is chosen and none is
// found; a sentence when the choice cannot be used.
Result<std::optional<std::filesystem::path>> resolve_ai_binary(const AiRuntime& runtime, std::string_view id);

// Cleans both texts in place, then checks the program and (when one was
// chosen) that the configuration folder exists. The first failing check's sentence.
Status validate_ai_runtime(AiRuntime& runtime, std::string_view id);

}  // namespace qm::integrations
