/*
 * Finds which catalogued agent CLIs can be started and turns the result into JSON for the page.
 * Each row passes through lookup, entry point resolution and a runtime check; a failure at one of
 * these drops the row silently and the walk goes on.
 */
#include "integrations/agent_cli_detection.h"

#include <set>
#include <system_error>

#include "core/paths.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "integrations/agent_cli_catalogue.h"
#include "integrations/ai_runtime.h"
#include "integrations/cli_lookup.h"
#include "integrations/cli_paths.h"
#include "platform/user_home.h"

namespace qm::integrations {

namespace fs = std::filesystem;

std::vector<DetectedAgentCli> detect_agent_clis() {
  std::vector<DetectedAgentCli> out;
  std::set<std::string> seen;
  for (const AgentCliSpec& row : agent_cli_catalogue()) {
    std::optional<fs::path> found =
        row.id == "claude" || row.id == "codex" ? default_ai_cli_path(row.id) : find_cli_executable(row.command);
    if (!found) continue;
    auto entry = resolve_cli_entry_point(*found);
    if (!entry) continue;
    std::string program = to_lossy_utf8(entry->native());
    AiRuntime check{program, ""};
    if (!validate_ai_runtime(check, "codex")) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(*entry, ec);
    // Two names linked to one file share a key. When the path cannot be resolved, the program text
    // itself is the key.
    std::string key = ec ? program : to_lossy_utf8(canonical.native());
    // Entered only after the checks above, so a rejected row does not block a later one for the
    // same file.
    if (!seen.insert(key).second) continue;
    out.push_back({std::string(row.id), std::string(row.name), std::move(program)});
  }
  return out;
}

fw::json detected_agent_clis_json(const std::vector<DetectedAgentCli>& list) {
  fw::json out = fw::json::array();
  for (const auto& cli : list) {
    fw::json item = fw::json::object();
    item["id"] = cli.id;
    item["name"] = cli.name;
    item["program"] = cli.program;
    out.push_back(std::move(item));
  }
  return out;
}

std::string detect_home_text() {
  if (auto home = detect_home()) return to_lossy_utf8(home->native());
  if (auto home = platform::passwd_home()) return to_lossy_utf8(home->native());
  return "/";
}

}  // namespace qm::integrations
