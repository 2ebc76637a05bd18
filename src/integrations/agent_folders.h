#pragma once
// Configuration folders of agent CLIs that several areas edit or read.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::integrations {

// Variable name → its value, or nothing when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
EnvLookup process_env();

// Gemini CLI's folder: GEMINI_CLI_HOME when set to an absolute path, otherwise
// the home folder; then ".gemini" below it.
std::filesystem::path gemini_home_dir(const std::filesystem::path& home, const EnvLookup& env);

}  // namespace qm::integrations
