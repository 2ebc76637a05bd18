#pragma once
// Configuration folders of agent CLIs that several areas edit or read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::integrations {

// Variable name → its value, or nothing when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
EnvLookup process_env();

// An agent's folder variable: its value when absolute and valid UTF-8; an
// unset, empty or relative value counts as unset (a relative one would put
// the agent's files into the program's working folder, often the project).
std::optional<std::filesystem::path> agent_folder_var(const EnvLookup& env, std::string_view name);

// XDG_CONFIG_HOME as agents read it, else ".config" below the home folder.
std::filesystem::path xdg_config_dir(const std::filesystem::path& home, const EnvLookup& env);

// Codex's folder: CODEX_HOME, else ".codex" below the home folder.
std::filesystem::path codex_home_dir(const std::filesystem::path& home, const EnvLookup& env);

// Gemini CLI's folder: GEMINI_CLI_HOME when set to an absolute path, otherwise
// the home folder; then ".gemini" below it.
std::filesystem::path gemini_home_dir(const std::filesystem::path& home, const EnvLookup& env);

// opencode's folder: "opencode" below xdg_config_dir.
std::filesystem::path opencode_config_dir(const std::filesystem::path& home, const EnvLookup& env);

// pi's agent folder: PI_CODING_AGENT_DIR, otherwise ".pi/agent" below the
// home folder.
std::filesystem::path pi_agent_dir(const std::filesystem::path& home, const EnvLookup& env);

// The shape of an agent's hook entries under "hooks" → event → list.
enum class HookStyle {
  Grouped,  // groups {"hooks": [entries], matcher...}
  Plain,    // entries directly; the file carries "version"
  Copilot,  // entries with "powershell"/"bash" and "timeoutSec"; the file carries "version"
};

// One hook-based agent: its folder, its hook settings file below it, and how
// entries are shaped there.
struct HookTarget {
  std::filesystem::path dir;
  std::filesystem::path config_file;  // relative to dir
  std::string agent;
  HookStyle style = HookStyle::Grouped;
  uint64_t timeout = 0;  // written into Grouped entries only
};

// The session events of a target, in the order they are installed.
std::vector<std::string> hook_events(const HookTarget& target);

// The ids of the hook-based agents, in the order of agent_hook_targets.
std::vector<std::string> hook_agent_ids();

// The eight hook-based agents: droid, claude, gemini, qwen, codex, copilot,
// grok, cursor. Folder variables are read with agent_folder_var.
std::vector<HookTarget> agent_hook_targets(const std::filesystem::path& home, const EnvLookup& env);

}  // namespace qm::integrations
