#pragma once
// The thirteen agent programs whose MCP servers we edit: where each keeps its
// configuration file, how to tell it is installed, and how servers are written
// there. Computed afresh for every operation from the home folder and the
// environment; nothing is cached.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/agent_folders.h"
#include "plugins/gateway/neighbours.h"

namespace qm::mcp_config {

using integrations::EnvLookup;

using plugins::ConfigFormat;
using plugins::EntryStyle;

struct AgentConfigTarget {
  std::string id;
  std::string name;
  std::vector<std::filesystem::path> detection_dirs;
  std::filesystem::path config_file;
  ConfigFormat format;
};

// All 13 rows in table order. Relative or empty folder variables count as unset
// (else edits would land in the program's working folder).
std::vector<AgentConfigTarget> agent_config_targets(const std::filesystem::path& home, const EnvLookup& env);

// One of the detection folders exists as a folder (links followed).
bool is_installed(const AgentConfigTarget& target);

std::vector<AgentConfigTarget> installed_agent_targets(const std::filesystem::path& home, const EnvLookup& env);

// Component-wise equality: repeated or trailing "/" and "." components ignored.
bool same_path(std::string_view a, std::string_view b);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace qm::mcp_config
