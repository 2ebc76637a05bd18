#pragma once
// Verifying one AI service for the settings page without sending a prompt:
// is its CLI there and runnable, does its configuration folder exist, and
// what kind of sign-in does it have. Never fails: every problem is a status.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json_fwd.h"
#include "integrations/integrations_record.h"

namespace qm::integrations {

struct LoginInfo {
  std::optional<std::string> plan;
  bool subscription = false;
  bool operator==(const LoginInfo&) const = default;
};

struct AiServiceStatus {
  std::string id;
  std::string name;
  std::optional<std::string> cli_path;
  std::string home_path;
  bool local_setup = false;
  std::string status;  // "not-installed", "check-failed", "signed-out", "session-detected", "api-key-required"
  std::optional<std::string> auth_kind;  // "subscription", "api-or-custom"
  std::string message;
  std::optional<LoginInfo> login;
  AiRuntime runtime;
};

fw::json ai_service_status_json(const AiServiceStatus& status);

// At most one status query of the CLI, limited to 12 seconds.
AiServiceStatus verify_ai_service(std::string_view id, const AiRuntime& runtime);

// The text's lines without those whose first non-blank characters are "//".
std::vector<std::string> collect_uncommented_lines(std::string_view text);

// The sign-in selected in a Gemini CLI settings text ("selectedType", else
// "selectedAuthType"), or nothing.
std::optional<std::string> gemini_selected_auth(std::string_view settings_text);

}  // namespace qm::integrations
