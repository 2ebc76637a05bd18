#pragma once
// The built-in agent's AI provider settings: ".orvel/agent/config.json" under
// the home folder (provider, model, base URL, key variable, "apiKeyRef" naming
// the key's credential-store entry, "keyOptional"), read and saved under one
// process-wide lock. No key is ever written to the file; a plain "apiKey" left
// by an older format moves into the store on the first read.
//
// The file is written with its members in ascending byte order
// (fw::sorted_json), two-space indentation and a final line break, through a
// sibling "config.<uuid>.tmp" and a rename.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::agent {

inline constexpr const char* kDefaultKeyVariable = "OPENAI_API_KEY";
inline constexpr const char* kConfigBusy = "Agent configuration is busy";
inline constexpr const char* kConfigUnreadable = "Could not read the agent configuration.";
inline constexpr const char* kConfigInvalid = "Agent configuration is invalid JSON. Repair it before saving.";
inline constexpr const char* kModelRequired = "Model is required.";

std::filesystem::path agent_config_path();

// The stored object (empty when there is no file), after the legacy-key move.
Result<fw::sorted_json> read_agent_config();

struct AgentEnvInfo {
  std::string api_key_env;
  std::optional<std::string> api_key;  // the key, or "local"; never sent to the page
  bool key_available = false;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  bool key_is_placeholder = false;  // api_key is the stand-in "local", not a real key
};

// The effective provider settings for a launch or a request.
Result<AgentEnvInfo> resolve_agent_provider();

// Whether AI summaries still need setting up when no agent CLI is chosen: not
// when the provider yields a key (the stand-in "local" included), else not for
// a loopback base URL, else yes. Errors are resolve_agent_provider's.
Result<bool> provider_summary_setup_required();

struct AgentConfigInput {
  std::string provider;
  std::string model;
  std::string base_url;
  std::string api_key_env;
  std::optional<std::string> api_key = {};  // absent or null: keep the saved key
  bool key_optional = false;
};
Result<AgentConfigInput> read_agent_config_input(const fw::json& value);

// The page's commands.
Result<fw::json> get_agent_config();
Result<fw::json> save_agent_config(const AgentConfigInput& input);
Result<fw::json> get_agent_env();


}  // namespace qm::agent
