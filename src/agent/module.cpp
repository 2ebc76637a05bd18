#include "agent/module.h"

#include "agent/connection_test.h"
#include "agent/provider_config.h"
#include "framework/json.h"

namespace qm::agent {
namespace {

using fw::Arg;
const Arg<AgentConfigInput> kInput{"input", &read_agent_config_input};
const Arg<std::string> kBaseUrl{"baseUrl"};
const Arg<std::string> kApiKeyEnv{"apiKeyEnv"};
const Arg<std::optional<std::string>> kApiKey{"apiKey"};
const Arg<std::optional<bool>> kUseSaved{"useSaved"};
const Arg<std::optional<std::string>> kProvider{"provider"};

}  // namespace

fw::Module agent_module() {
  using K = fw::CommandKind;
  using fw::Args;
  using fw::CommandContext;
  return {
      .name = "agent",
      .commands =
          {
              {"get_agent_config", K::InTask, {}, [](CommandContext&, const Args&) { return get_agent_config(); }},
              {"save_agent_config", K::InTask, {kInput},
               [](CommandContext&, const Args& args) { return save_agent_config(args[kInput]); }},
              {"get_agent_env", K::InTask, {}, [](CommandContext&, const Args&) { return get_agent_env(); }},
              {"test_agent_connection", K::InTask, {kBaseUrl, kApiKeyEnv, kApiKey, kUseSaved, kProvider},
               [](CommandContext&, const Args& args) -> Result<fw::json> {
                 return test_agent_connection({.base_url = args[kBaseUrl],
                                               .api_key_env = args[kApiKeyEnv],
                                               .api_key = args[kApiKey],
                                               .use_saved = args[kUseSaved],
                                               .provider = args[kProvider]});
               }},
          },
  };
}

}  // namespace qm::agent
