/*
 * Builds a table of agents from the home folder and environment, each row pairing the folders that
 * show an agent is installed with its configuration file and entry format. The installed list is
 * that same table filtered by folder checks, in the same order. Some file names depend on what
 * exists on disk at the moment of the call, so two calls with the same arguments can give
 * different paths.
 */
#include "plugins/mcp_config/agent_table.h"

#include <sys/stat.h>

#include "core/unicode_text.h"
#include "integrations/agent_recognition.h"

namespace qm::mcp_config {
namespace fs = std::filesystem;
namespace {

bool path_exists(const fs::path& p) {
  struct stat st{};
  // Follows links, so a dangling one counts as absent, as does a path that cannot be examined.
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  return integrations::agent_folder_var(env, name);
}

fs::path json_or_jsonc_path(const fs::path& folder, const std::string& stem) {
  fs::path a = folder / (stem + ".json");
  fs::path b = folder / (stem + ".jsonc");
  // The .jsonc file is taken only when it stands alone. With both or neither present the answer is
  // .json, which is therefore the name a new file gets.
  if (path_exists(b) && !path_exists(a)) return b;
  return a;
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Each pass takes the text up to the next slash, so "/a//./b/" gives "", "a", "", ".", "b", ""
  // and keeps "a" and "b". A ".." is kept as it is, not resolved.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  // Components alone would make "/a" equal to "a", so the leading slash is compared too. The test
  // is purely textual and follows no links.
  bool ra = a.starts_with('/'), rb = b.starts_with('/');
  return ra == rb && components(a) == components(b);
}

std::string path_text(const fs::path& path) { return to_lossy_utf8(path.native()); }

std::vector<AgentConfigTarget> agent_config_targets(const fs::path& home, const EnvLookup& env) {
  const fs::path H = home;
  const fs::path X = integrations::xdg_config_dir(H, env);
  const fs::path C = integrations::codex_home_dir(H, env);
  fs::path R = H / ".kiro";
  // A KIRO_HOME naming the home folder itself, even with a trailing slash, is ignored. Otherwise
  // that folder would be the detection folder and Kiro would look installed for everyone.
  if (auto kiro = absolute_var(env, "KIRO_HOME"); kiro && !same_path(kiro->native(), H.native())) R = *kiro;
  const fs::path G = integrations::gemini_home_dir(H, env);
  const fs::path K = absolute_var(env, "KIMI_CODE_HOME").value_or(H / ".kimi-code");
  const fs::path P = integrations::pi_agent_dir(H, env);

  // The names the gateway shows for its caller agents.
  auto shown = [](std::string_view id) { return integrations::agent_display_name(id).value_or(std::string(id)); };
  auto json = [](EntryStyle style, std::string key = "mcpServers") { return ConfigFormat{false, style, std::move(key)}; };
  // The file name chosen here also decides which extra members pi_bridge_extras adds.
  fs::path pi_file = path_exists(P / "mcp-adapter.json") ? P / "mcp-adapter.json" : P / "mcp.json";
  // The format's key is looked up as one literal member name, so "amp.mcpServers" is a single key
  // containing a dot, not a path. The TOML row leaves it empty because TOML reading and editing do
  // not use it.
  return {
      {"pi", shown("pi"), {P}, pi_file, json(EntryStyle::Plain)},
      {"claude", shown("claude"), {H / ".claude"}, H / ".claude.json", json(EntryStyle::Typed)},
      {"codex", shown("codex"), {C}, C / "config.toml", ConfigFormat{true, EntryStyle::Plain, ""}},
      {"gemini", shown("gemini"), {G}, G / "settings.json", json(EntryStyle::Plain)},
      {"opencode", shown("opencode"), {X / "opencode"}, json_or_jsonc_path(X / "opencode", "opencode"),
       json(EntryStyle::OpenCode, "mcp")},
      {"droid", shown("droid"), {H / ".factory"}, H / ".factory" / "mcp.json", json(EntryStyle::Typed)},
      {"cursor", shown("cursor"), {H / ".cursor"}, H / ".cursor" / "mcp.json", json(EntryStyle::Plain)},
      {"copilot", shown("copilot"), {H / ".copilot"}, H / ".copilot" / "mcp-config.json",
       json(EntryStyle::Copilot)},
      {"amp", shown("amp"), {X / "amp", H / ".amp"}, json_or_jsonc_path(X / "amp", "settings"),
       json(EntryStyle::Plain, "amp.mcpServers")},
      {"qwen", shown("qwen"), {H / ".qwen"}, H / ".qwen" / "settings.json", json(EntryStyle::Plain)},
      {"kimi", shown("kimi"), {K}, K / "mcp.json", json(EntryStyle::Plain)},
      {"kiro", shown("kiro"), {R}, R / "settings" / "mcp.json", json(EntryStyle::Plain)},
      {"auggie", shown("auggie"), {H / ".augment"}, H / ".augment" / "settings.json", json(EntryStyle::Typed)},
  };
}

bool is_installed(const AgentConfigTarget& target) {
  for (const auto& dir : target.detection_dirs) {
    struct stat st{};
    // One folder is enough, and a plain file of that name does not count.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

std::vector<AgentConfigTarget> installed_agent_targets(const fs::path& home, const EnvLookup& env) {
  std::vector<AgentConfigTarget> out;
  // The temporary table lives until the loop ends, so its rows can be moved out.
  for (auto& t : agent_config_targets(home, env))
    if (is_installed(t)) out.push_back(std::move(t));
  return out;
}

}  // namespace qm::mcp_config
