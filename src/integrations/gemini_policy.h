#pragma once
// The tool policy with which the program confines every Gemini CLI run it
// starts outside a terminal: a deny-all rule for one-shot prompts, deny-all
// plus an allow list for the built-in agent's headless runs, and, where the
// machine has no system settings of its own, a system settings file that
// switches Gemini CLI's hooks off. The files live in ".orvel/agent/gemini"
// below the home folder and are rewritten only when their bytes differ.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm::integrations {

// The exact file texts.
std::string_view gemini_deny_all_policy();    // "draft-policy.toml"
std::string gemini_agent_policy();            // "agent-policy.toml": deny-all, then the allow rule
std::string_view gemini_system_settings();    // "system-settings.json"

inline constexpr const char* kGeminiMachineSettings = "/etc/gemini-cli/settings.json";

struct GeminiPolicy {
  std::vector<std::string> args;  // "--admin-policy" and the policy file
  std::vector<std::pair<std::string, std::string>> env;  // GEMINI_CLI_SYSTEM_SETTINGS_PATH, when we supply it
};

// The policy folder, or nothing without a home folder.
std::optional<std::filesystem::path> gemini_policy_dir();

// Writes the run's policy file (and the system settings when neither
// GEMINI_CLI_SYSTEM_SETTINGS_PATH is set nor the machine settings file
// exists) and answers what the command needs. Failures: "Invalid Gemini CLI
// policy folder.", "Could not prepare the Gemini CLI tool policy.".
Result<GeminiPolicy> prepare_gemini_policy(const std::filesystem::path& folder, bool agent_run,
                                           const std::filesystem::path& machine_settings = kGeminiMachineSettings);

// Replaces the file (temporary file and rename) unless it already holds exactly these bytes.
Status write_policy_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qm::integrations
