#pragma once
// test_agent_connection: asks the provider's model list (base URL + "/models")
// with the key the user would get, and answers {ok, message, models}. It never
// fails as a command: every problem is an answer with ok false.
#include <optional>
#include <string>

#include "framework/json_fwd.h"

namespace qm::agent {

struct ConnectionTestInput {
  std::string base_url;
  std::string api_key_env;
  std::optional<std::string> api_key = {};
  std::optional<bool> use_saved = {};
  std::optional<std::string> provider = {};
};

fw::json test_agent_connection(const ConnectionTestInput& input);

}  // namespace qm::agent
