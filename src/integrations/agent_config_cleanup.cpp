/*
 * Undoes the changes made to agents' configuration and records that they should stay undone.
 * remove_agent_hooks walks the folders twice, picks a remover by kind of agent and collects the
 * results, so one failure does not stop the rest. The settings entry goes before the script it
 * names, and a failure there leaves the script in place. The marker is separate:
 * remove_agent_hooks neither reads nor writes it.
 */
#include "integrations/agent_config_cleanup.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "integrations/claude_statusline.h"
#include "integrations/config_entries.h"
#include "integrations/config_write.h"

namespace qm::integrations {
namespace fs = std::filesystem;
using fw::sorted_json;

namespace {
constexpr std::string_view kMarkerText = "Quillmere will not add its agent hooks until restored.\n";

// Each component ends in a NUL, which no file name can hold, so different splits never share a
// key. "/h/.codex/" and "/h/./.codex" give the same one. Links are not followed.
std::string path_key(const fs::path& p) {
  // Compared component by component.
  std::string key;
  for (const auto& c : p.lexically_normal())
    if (!c.empty() && c != ".") key += c.string() + '\0';
  return key;
}

Status remove_opencode(const fs::path& dir) {
  struct Registration {
    const char* file;
    const char* key;
    const char* entry;
  };
  for (const Registration& r : {Registration{"tui.json", "plugin", "./quillmere-session.js"},
                                Registration{"tui.jsonc", "plugin", "./quillmere-session.js"},
                                Registration{"cli.json", "plugins", "./quillmere-session"}}) {
    fs::path path = dir / r.file;
    auto text = read_config_text(path);
    if (!text) continue;
    auto updated = remove_config_list_entry(*text, r.key, r.entry);
    // Returning here keeps the script files, since this list may still name them.
    if (!updated) return fail(path.string() + ": " + updated.error().message);
    if (*updated != *text) TRY_STATUS(write_config_if_changed(path, *updated));
  }
  TRY_STATUS(remove_file_if_exists(dir / "quillmere-session.js"));
  TRY_STATUS(remove_file_if_exists(dir / "quillmere-session" / "tui.js"));
  std::error_code ec;
  fs::remove(dir / "quillmere-session", ec);  // only when empty; a user's file keeps it
  return {};
}

Status remove_target_hooks(const HookTarget& target) {
  fs::path config = target.dir / target.config_file;
  // This file is wholly ours, so it is deleted; the other settings files are shared with the user
  // and lose only our hooks.
  if (target.config_file.filename() == "quillmere.json") return remove_file_if_exists(config);
  auto text = read_config_text(config);
  if (!text) return {};
  auto parsed = parse_agent_settings(*text, agent_reads_comments(target.agent));
  if (!parsed) return fail(config.string() + ": " + parsed.error().message);
  // With nothing of ours in it, the user's file is not written back in our formatting.
  if (!remove_own_hooks(parsed->document, target.style)) return {};
  return write_config_if_changed(config, agent_settings_text(*parsed));
}

}  // namespace

fs::path agent_hooks_marker(const fs::path& home) { return home / ".orvel" / "agent" / "agent-hooks-removed"; }

bool agent_hooks_removed(const fs::path& home) {
  struct stat st{};
  return ::stat(agent_hooks_marker(home).c_str(), &st) == 0;
}

Status set_agent_hooks_removed(const fs::path& home, bool removed) {
  fs::path marker = agent_hooks_marker(home);
  if (!removed) return remove_file_if_exists(marker);
  if (!marker.has_parent_path()) return fail("missing parent");
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));
  auto written = atomic_write_file(marker, kMarkerText);
  if (!written) return fail(written.error().errno_value ? os_error(written.error().errno_value) : written.error());
  return {};
}

std::vector<Status> remove_agent_hooks(const fs::path& home, const std::vector<fs::path>& claude_folders,
                                       const EnvLookup& env) {
  std::vector<Status> results;
  std::set<std::string> handled;
  // True only the first time a path is seen. pi and opencode are keyed by folder, hook targets by
  // settings file.
  auto first_time = [&](const fs::path& p) { return handled.insert(path_key(p)).second; };
  const EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // With CODEX_HOME=/w/codex the first pass cleans /w/codex and the second the default ".codex"
  // below home, where hooks from a run without the variable may remain. With no folder variable
  // set, both passes reach the same paths and the second adds no results.
  for (const EnvLookup* pass : {&env, &no_env}) {
    if (fs::path pi = pi_agent_dir(home, *pass); first_time(pi))
      results.push_back(remove_file_if_exists(pi / "extensions" / "quillmere-session.ts"));
    if (fs::path oc = opencode_config_dir(home, *pass); first_time(oc)) results.push_back(remove_opencode(oc));
    for (const auto& target : agent_hook_targets(home, *pass)) {
      if (!first_time(target.dir / target.config_file)) continue;
      Status step = remove_target_hooks(target);
      if (step) {
        // Scripts go only once nothing in the settings runs them any more.
        for (const char* name : {"quillmere-session.ps1", "quillmere-session.sh", "quillmere-session.py"})
          results.push_back(remove_file_if_exists(target.dir / "hooks" / name));
      }
      // Pushed after the results of its scripts, so a target's settings result comes last.
      results.push_back(std::move(step));
    }
  }
  for (const auto& dir : claude_folders) results.push_back(remove_claude_statusline(dir));
  return results;
}

}  // namespace qm::integrations
