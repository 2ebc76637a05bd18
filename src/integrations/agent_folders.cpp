/*
 * Works out where each agent keeps its configuration and which hooks it takes. The folder
 * functions read variables only through the EnvLookup they are given, so a caller can ask for the
 * defaults by passing a lookup that finds nothing. agent_hook_targets builds its table from them,
 * and hook_events and hook_agent_ids derive their answers from its rows. The disk is not touched,
 * so a returned folder need not exist.
 */
#include "integrations/agent_folders.h"

#include <cstdlib>

#include "core/unicode_text.h"

namespace qm::integrations {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise. A variable set to
    // nothing comes back as "", not as unset; callers test for that themselves.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::filesystem::path gemini_home_dir(const std::filesystem::path& home, const EnvLookup& env) {
  // The variable replaces the home folder, not the agent's own: "/w" gives "/w/.gemini", whereas
  // CODEX_HOME="/w" gives "/w" itself.
  if (auto v = env("GEMINI_CLI_HOME"); v && !v->empty() && v->front() == '/')
    return std::filesystem::path(*v) / ".gemini";
  return home / ".gemini";
}

std::optional<std::filesystem::path> agent_folder_var(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || v->front() != '/' || !is_valid_utf8(*v)) return std::nullopt;
  return std::filesystem::path(*v);
}

std::filesystem::path xdg_config_dir(const std::filesystem::path& home, const EnvLookup& env) {
  return agent_folder_var(env, "XDG_CONFIG_HOME").value_or(home / ".config");
}

std::filesystem::path codex_home_dir(const std::filesystem::path& home, const EnvLookup& env) {
  return agent_folder_var(env, "CODEX_HOME").value_or(home / ".codex");
}

std::filesystem::path opencode_config_dir(const std::filesystem::path& home, const EnvLookup& env) {
  return xdg_config_dir(home, env) / "opencode";
}

std::filesystem::path pi_agent_dir(const std::filesystem::path& home, const EnvLookup& env) {
  return agent_folder_var(env, "PI_CODING_AGENT_DIR").value_or(home / ".pi" / "agent");
}

std::vector<std::string> hook_events(const HookTarget& target) {
  switch (target.style) {
    case HookStyle::Plain:
      return {"sessionStart", "beforeSubmitPrompt"};
    case HookStyle::Copilot:
      return {"sessionStart", "userPromptSubmitted"};
    case HookStyle::Grouped:
      break;
  }
  // The other Grouped agents (droid, gemini, qwen) get the start event alone.
  if (target.agent == "claude" || target.agent == "codex" || target.agent == "grok")
    return {"SessionStart", "UserPromptSubmit", "Stop"};
  return {"SessionStart"};
}

std::vector<std::string> hook_agent_ids() {
  std::vector<std::string> ids;
  // Only the ids are kept, so an empty home and a lookup that finds nothing are enough.
  for (auto& target : agent_hook_targets({}, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }))
    ids.push_back(std::move(target.agent));
  return ids;
}

std::vector<HookTarget> agent_hook_targets(const std::filesystem::path& home, const EnvLookup& env) {
  // A null variable name means the folder cannot be moved and is taken below home, as for droid.
  auto folder = [&](const char* var, const char* fallback) -> std::filesystem::path {
    if (var != nullptr)
      if (auto v = agent_folder_var(env, var)) return *v;
    return home / fallback;
  };
  using enum HookStyle;
  // Row order sets the order of hook_agent_ids and of the cleanup results. A file named
  // "quillmere.json" is deleted whole by remove_target_hooks, so that name must not be given to a
  // file the user also edits.
  return {
      {folder(nullptr, ".factory"), "settings.json", "droid", Grouped, 10},
      {folder("CLAUDE_CONFIG_DIR", ".claude"), "settings.json", "claude", Grouped, 10},
      {gemini_home_dir(home, env), "settings.json", "gemini", Grouped, 10000},
      {folder("QWEN_HOME", ".qwen"), "settings.json", "qwen", Grouped, 10000},
      {codex_home_dir(home, env), "hooks.json", "codex", Grouped, 10},
      {folder("COPILOT_HOME", ".copilot"), std::filesystem::path("hooks") / "quillmere.json", "copilot", Copilot, 0},
      {folder("GROK_HOME", ".grok"), std::filesystem::path("hooks") / "quillmere.json", "grok", Grouped, 10},
      {folder("CURSOR_CONFIG_DIR", ".cursor"), "hooks.json", "cursor", Plain, 0},
  };
}

}  // namespace qm::integrations
