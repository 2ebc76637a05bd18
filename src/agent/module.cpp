/*
 * Registers the agent commands with the framework and, at start-up, hooks credentials into
 * terminal launches. Each command is a thin lambda that takes its typed arguments, calls into the
 * agent code and hands back JSON, with TRY passing a failure on as the command's own. Two helpers
 * hold the logic kept here: one fills a spawn plan's environment, the other picks which source
 * answers whether summaries still need setting up.
 */
#include "agent/module.h"

#include "agent/agent_backends.h"
#include "agent/agent_launch_env.h"
#include "agent/agent_runner.h"
#include "agent/commit_message.h"
#include "agent/connection_test.h"
#include "agent/provider_config.h"
#include "framework/json.h"
#include "integrations/ai_integrations.h"
#include "terminal/session_observers.h"

namespace qm::agent {
namespace {

using fw::Arg;
// Each constant serves twice, in a command's argument list and as the key that reads the value
// from args, so both places must use the same one. kInput also names the reader that checks its
// JSON object.
const Arg<AgentConfigInput> kInput{"input", &read_agent_config_input};
const Arg<std::string> kBaseUrl{"baseUrl"};
const Arg<std::string> kApiKeyEnv{"apiKeyEnv"};
const Arg<std::optional<std::string>> kApiKey{"apiKey"};
const Arg<std::optional<bool>> kUseSaved{"useSaved"};
const Arg<std::optional<std::string>> kProvider{"provider"};
const Arg<std::string> kRoot{"root"};
const Arg<std::string> kMode{"mode"};

// JSON-lines terminals run the built-in agent: its credential comes only from
// the launch check, and a launch that fails the check does not start.
Status add_agent_credentials(terminal::SpawnPlan& plan) {
  // The decorator is registered for terminals in general, so the filtering happens here; other
  // plans pass through unchanged.
  if (!plan.parse_jsonl) return {};
  // TRY returns before extra_env is touched, so a failed check leaves no half-filled environment
  // behind.
  EnvMap env = TRY(agent_launch_env(plan.shell, plan.args));
  for (auto& [name, value] : env) plan.extra_env.emplace_back(name, std::move(value));
  return {};
}

// What the integrations record decided, else whether the built-in agent's
// provider settings still lack what a summary needs.
Result<fw::json> ai_summary_setup_required() {
  // The test below asks whether the record holds an answer, not what the answer is: a recorded
  // false is returned as false and the provider settings are not consulted.
  auto decided = TRY(integrations::ai_summary_setup_from_record());
  if (decided) return fw::json(*decided);
  return fw::json(TRY(provider_summary_setup_required()));
}

}  // namespace

fw::Module agent_module() {
  using K = fw::CommandKind;
  using fw::Args;
  using fw::CommandContext;
  return {
      .name = "agent",
      .commands =
          {
              {"ai_summary_setup_required", K::Pooled, {},
               [](CommandContext&, const Args&) { return ai_summary_setup_required(); }},
              {"get_agent_config", K::InTask, {}, [](CommandContext&, const Args&) { return get_agent_config(); }},
              {"save_agent_config", K::InTask, {kInput},
               [](CommandContext&, const Args& args) { return save_agent_config(args[kInput]); }},
              {"get_agent_env", K::InTask, {}, [](CommandContext&, const Args&) { return get_agent_env(); }},
              {"test_agent_connection", K::InTask, {kBaseUrl, kApiKeyEnv, kApiKey, kUseSaved, kProvider},
               [](CommandContext&, const Args& args) -> Result<fw::json> {
                 // The key and the saved-key flag stay optional on the way through, so the test
                 // can tell a value that was left out from one that was given.
                 return test_agent_connection({.base_url = args[kBaseUrl],
                                               .api_key_env = args[kApiKeyEnv],
                                               .api_key = args[kApiKey],
                                               .use_saved = args[kUseSaved],
                                               .provider = args[kProvider]});
               }},
              {"resolve_agent_path", K::InTask, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return fw::json(TRY(resolve_agent_path()));
               }},
              {"resolve_agent_runner", K::InTask, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return agent_runner_json(TRY(resolve_agent_runner()));
               }},
              {"get_codex_agent_env", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return env_map_json(TRY(codex_agent_env()));
               }},
              {"get_gemini_agent_env", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return env_map_json(TRY(gemini_agent_env()));
               }},
              {"git_summarize", K::Pooled, {kRoot, kMode}, [](CommandContext&, const Args& args) -> Result<fw::json> {
                 return fw::json(TRY(git_summarize(args[kRoot], args[kMode])));
               }},
          },
      .on_start =
          [](const fw::StartInputs&) {
            // Registered from on_start, so the credentials are added by the terminal code's own
            // spawn path and no agent command has to run first.
            terminal::add_spawn_decorator({.name = "agent credentials",
                                           .stage = terminal::SpawnStage::Environment,
                                           .apply = add_agent_credentials});
          },
  };
}

}  // namespace qm::agent
