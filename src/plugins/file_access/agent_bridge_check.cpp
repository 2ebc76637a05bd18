/*
 * Supplies three gateway slots that together tell whether an agent program is set up to launch
 * this install's bridge. One slot names the configuration file and the folders that reveal the
 * program, one reads the file's text, and one judges that text. They share no state; the link
 * between them is that a missing file travels as empty text, which the check takes as not
 * registered.
 */
#include "plugins/file_access/agent_bridge_check.h"

#include <cerrno>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "platform/fs_at.h"
#include "platform/outside_file.h"

namespace qm::plugins {

std::vector<AgentConfigTarget> claude_config_targets(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> detection = {home / ".claude"};
  // A non-empty variable goes ahead of the home folder, which stays in the list as the second
  // place to look.
  if (auto dir = env_var("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) detection.insert(detection.begin(), *dir);
  return {AgentConfigTarget{"claude", detection, home / ".claude.json", "json"}};
}

AgentRegistration check_bridge_entry(std::string_view text, const std::string& bridge_path) {
  if (text.empty()) return {};
  auto parsed = parse_json_strict<nlohmann::json>(text);
  // Text that cannot be parsed carries the parser's message, unlike valid JSON that merely lacks
  // the entry.
  if (!parsed) return {false, parsed.error().message};
  if (!parsed->is_object()) return {};
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || !servers->is_object()) return {};
  auto entry = servers->find("quillmere");
  if (entry == servers->end() || !entry->is_object()) return {};
  auto args = entry->find("args");
  // One element of args must equal the bridge path byte for byte; a longer argument that contains
  // it does not count.
  bool runs_bridge = false;
  if (args != entry->end() && args->is_array())
    for (const auto& a : *args) runs_bridge = runs_bridge || (a.is_string() && a.get_ref<const std::string&>() == bridge_path);
  if (!runs_bridge) return {};
  // The comparison needs the JSON boolean true; the string "true" leaves the entry enabled.
  if (auto disabled = entry->find("disabled"); disabled != entry->end() && *disabled == true)
    return {true, "The quillmere server is disabled in this configuration."};
  return {true, std::nullopt};
}

void install_claude_bridge_check(GatewayNeighbours& n) {
  n.agent_config_targets = [](const std::filesystem::path& home) { return claude_config_targets(home); };
  n.read_config_text = [](const std::filesystem::path& file) -> Result<std::string> {
    auto text = platform::read_outside_file(file);
    if (!text && text.error().errno_value == ENOENT) return std::string();
    if (!text) return fail(os_error_sentence(text.error().errno_value));
    return std::move(*text);
  };
  n.check_agent_registration = [](const AgentConfigTarget&, std::string_view text, const std::string& bridge) {
    return check_bridge_entry(text, bridge);
  };
}

}  // namespace qm::plugins
