#pragma once
// The integrations record (".orvel/agent/integrations.json" below the home
// folder): whether the first-run AI setup is done, which agent CLI serves the
// program's own AI requests, the program and configuration folder chosen for
// each of them, and the user's typed consent to Claude Code API billing.
//
// Readers take no lock: the record is replaced through a temporary file and a
// rename, so they see the old or the new record, never a torn one. Every change
// is a read-modify-write under the integrations lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.h"
#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::integrations {

// An AI service's program and configuration folder as the user gave them;
// empty means the default applies.
struct AiRuntime {
  std::string binary_path;
  std::string home_path;
  bool operator==(const AiRuntime&) const = default;
};

struct ClaudeApiConsent {
  uint32_t version = 1;  // only 1 is ever granted
  AiRuntime runtime;     // the Claude Code runtime the consent was typed for
  bool operator==(const ClaudeApiConsent&) const = default;
};

struct IntegrationConfig {
  bool setup_complete = false;
  std::optional<std::string> commit_provider;  // "codex", "claude", "gemini", or whatever was stored
  std::optional<ClaudeApiConsent> claude_api_consent;
  std::map<std::string, AiRuntime> runtimes;  // ordered by the bytes of the id
  bool operator==(const IntegrationConfig&) const = default;
};

inline constexpr const char* kUnknownIntegrationOpenSettings = "Unknown AI integration. Open Settings → AI providers.";
inline constexpr const char* kClaudeConsentRequired =
    "Claude Code API billing consent required. Open Settings → AI providers and type I understand before "
    "verification or use.";
inline constexpr const char* kIntegrationsUnavailable = "Integration selection is unavailable.";
inline constexpr const char* kInvalidIntegrationsConfig = "Invalid integrations config. Fix it before saving.";

// True for "codex", "claude" and "gemini" (exact).
bool is_ai_service_id(std::string_view id);

// The record's path, or nothing when there is no home folder (USERPROFILE,
// else HOME; an empty value counts as none). Without a home every operation
// fails with its own sentence rather than use the working folder.
std::optional<std::filesystem::path> integrations_config_path();

// The JSON forms. `runtime` and the consent keep their field order.
fw::json ai_runtime_json(const AiRuntime& runtime);
fw::json claude_consent_json(const ClaudeApiConsent& consent);
// setupComplete, commitProvider (null when absent), then claudeApiConsent and
// runtimes only when present / not empty.
fw::json integration_config_json(const IntegrationConfig& config);

// Readers of the lenient forms: an object (unknown keys skipped, a repeated
// key refused, null members refused) or an array of the fields in order.
// The error is a short description, not meant for the page.
Result<AiRuntime> read_ai_runtime(const fw::json& value);
Result<IntegrationConfig> parse_integration_config(std::string_view text);

// A missing file reads as the default record. "Could not read integrations
// config." when it cannot be read or is not UTF-8; "Invalid integrations
// config. Fix it before saving." when it is not a valid record.
Result<IntegrationConfig> read_integration_config(const std::filesystem::path& path);
Result<IntegrationConfig> load_integration_config();

// Writes the whole record (two-space indentation, no final line feed) through
// "integrations.<uuid>.tmp" and a rename. "Could not create integrations
// config." / "Could not save integrations config." / "Could not replace
// integrations config.".
Status save_integration_config(const IntegrationConfig& config);

// The runtime stored for the id, or the empty runtime.
AiRuntime service_runtime(const IntegrationConfig& config, std::string_view id);

// The consent is present, of version 1, and made for exactly the current
// Claude Code runtime (byte equality, no normalisation).
bool claude_consent_granted(const IntegrationConfig& config);

// Claude Code is chosen without a granted consent.
bool claude_consent_required(const IntegrationConfig& config);

struct SelectedAiService {
  std::string id;
  AiRuntime runtime;
};

// The chosen service with its runtime; nothing when none is chosen or Claude
// Code is chosen without a granted consent; "Unknown AI integration. Open
// Settings → AI providers." for any other stored id.
Result<std::optional<SelectedAiService>> selected_ai_service_of(const IntegrationConfig& config);
Result<std::optional<SelectedAiService>> selected_ai_service();

// Fails with the consent sentence when Claude Code is chosen without a granted consent.
Status check_claude_consent();

// A consent of version 1 for a copy of the runtime.
ClaudeApiConsent new_claude_consent(const AiRuntime& runtime);

// The integrations lock, held by every read-modify-write of the record. A
// holder that ended by an exception poisons it: later takers get
// "Integration selection is unavailable." and must not touch the record.
struct IntegrationsLockState {};
using IntegrationsLock = Guarded<IntegrationsLockState>::Lock;
Result<IntegrationsLock> lock_integrations();

}  // namespace qm::integrations
