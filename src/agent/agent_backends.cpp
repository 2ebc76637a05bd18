/*
 * Turns the chosen CLI service into environment variables from which the agent can start it. Both
 * builders take the same path: ask whether their service is the chosen one, resolve its binary to
 * a process command, append fixed restricting arguments, write program and arguments as JSON text,
 * and add the CLI's home folder. An empty optional means that the service is not chosen; an error
 * means that it is chosen but could not be set up.
 */
#include "agent/agent_backends.h"

#include <array>
#include <string_view>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "integrations/ai_runtime.h"
#include "integrations/cli_paths.h"
#include "integrations/gemini_policy.h"
#include "integrations/integrations_record.h"

namespace qm::agent {
namespace fs = std::filesystem;

namespace {

// Codex reads the value after "=" as TOML, so the quotes around text values are part of the
// argument. The array size is spelled out: with fewer entries than 8, the rest would become empty
// overrides.
constexpr std::array<std::string_view, 8> kCodexOverrides = {
    "sandbox_mode=\"workspace-write\"",
    "sandbox_workspace_write.network_access=false",
    "approval_policy=\"never\"",
    "features.hooks=false",
    "features.apps=false",
    "features.remote_plugin=false",
    "notify=[]",
    "web_search=\"disabled\"",
};

constexpr std::array<std::string_view, 6> kGeminiArgs = {
    "--approval-mode", "auto_edit", "--extensions", "none", "--allowed-mcp-server-names", "quillmere-no-mcp",
};

// The chosen service's runtime when it is `id`; nothing for no or another choice.
Result<std::optional<integrations::AiRuntime>> chosen_runtime(std::string_view id) {
  auto selected = TRY(integrations::selected_ai_service());
  if (!selected || selected->id != id) return std::nullopt;
  return selected->runtime;
}

// The CLI's process command with its own arguments as text.
Result<ProcessSpec> backend_command(const integrations::AiRuntime& runtime, std::string_view id,
                                    const char* not_found) {
  auto binary = TRY(integrations::resolve_ai_binary(runtime, id));
  // A failed lookup passes its own error on through TRY; a lookup that merely finds nothing gives
  // the caller's text.
  if (!binary) return fail(not_found);
  ProcessSpec spec = TRY(integrations::cli_command(*binary));
  spec.program = to_lossy_utf8(spec.program);
  for (auto& a : spec.args) a = to_lossy_utf8(a);
  return spec;
}

}  // namespace

std::string agent_command_text(const std::string& program, const std::vector<std::string>& args) {
  fw::json text = fw::json::object();
  fw::json list = fw::json::array();
  for (const auto& a : args) list.push_back(to_lossy_utf8(a));
  // "args" is set before "program", which is also their alphabetical order, so the text is the
  // same whether the object sorts its keys or keeps insertion order.
  text["args"] = std::move(list);
  text["program"] = to_lossy_utf8(program);
  return text.dump();
}

Result<std::optional<EnvMap>> codex_agent_env() {
  auto runtime = TRY(chosen_runtime("codex"));
  if (!runtime) return std::nullopt;
  ProcessSpec spec = TRY(backend_command(*runtime, "codex", "Codex CLI not found. Check AI providers."));
  for (std::string_view o : kCodexOverrides) {
    // Each override needs its own "-c", as two separate arguments: "-c", "notify=[]".
    spec.args.emplace_back("-c");
    spec.args.emplace_back(o);
  }
  EnvMap env;
  env["QUILLMERE_CODEX_COMMAND"] = agent_command_text(spec.program, spec.args);
  fs::path home = TRY(integrations::ai_home_dir(*runtime, "codex"));
  env["CODEX_HOME"] = to_lossy_utf8(home.string());
  return env;
}

Result<std::optional<EnvMap>> gemini_agent_env() {
  auto runtime = TRY(chosen_runtime("gemini"));
  if (!runtime) return std::nullopt;
  ProcessSpec spec = TRY(backend_command(*runtime, "gemini", "Gemini CLI not found. Check AI providers."));
  for (std::string_view a : kGeminiArgs) spec.args.emplace_back(a);
  // Without a home folder the files would land wherever we were started: refused, as for one-shot runs.
  auto folder = integrations::gemini_policy_dir();
  if (!folder) return fail("Could not prepare the Gemini CLI tool policy.");
  integrations::GeminiPolicy policy = TRY(integrations::prepare_gemini_policy(*folder, /*agent_run=*/true));
  for (auto& a : policy.args) spec.args.push_back(to_lossy_utf8(a));
  fs::path config = TRY(integrations::ai_home_dir(*runtime, "gemini"));
  // The variable takes the folder that holds the configuration folder: "/home/u/.gemini" gives
  // "/home/u". A path without a parent, or a root that is its own parent, is used unchanged.
  fs::path parent = config.has_parent_path() && config.parent_path() != config ? config.parent_path() : config;

  EnvMap env;
  // The policy's variables go in first, so the two names set below win if the policy has the same
  // ones.
  for (auto& [name, value] : policy.env) env[name] = value;
  env["QUILLMERE_GEMINI_COMMAND"] = agent_command_text(spec.program, spec.args);
  env["GEMINI_CLI_HOME"] = to_lossy_utf8(parent.string());
  return env;
}

fw::json env_map_json(const std::optional<EnvMap>& map) {
  if (!map) return nullptr;
  fw::json out = fw::json::object();
  for (const auto& [name, value] : *map) out[name] = value;
  return out;
}

}  // namespace qm::agent
