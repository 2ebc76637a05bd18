#pragma once
// Subscription usage figures of the AI services: Codex asked over its
// "app-server" JSON-RPC, Claude Code from the file its status-line relay
// keeps, Gemini CLI a fixed note. An entry exists only for a service signed
// in with a subscription.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "integrations/claude_statusline.h"
#include "integrations/integrations_record.h"

namespace qm::integrations {

struct AiUsage {
  std::string id;
  std::string name;
  std::optional<std::string> plan = std::nullopt;
  std::vector<UsageWindow> windows = {};
  std::optional<std::string> error = std::nullopt;
  std::optional<int64_t> updated_at = std::nullopt;
  std::optional<std::string> note = std::nullopt;
  std::optional<std::string> warning = std::nullopt;
};

fw::json ai_usage_json(const AiUsage& usage);

// The three requests, written at once (211 bytes).
std::string_view codex_usage_requests();

struct CodexLimits {
  std::vector<UsageWindow> windows;
  std::optional<std::string> plan;
  std::optional<std::string> warning;
};

// The reply's "result" turned into windows, plan and warning; "Codex did not
// report subscription limits for this account." without a usable window.
Result<CodexLimits> map_codex_rate_limits(const fw::json& result, int64_t now);
std::optional<UsageWindow> codex_usage_window(const fw::json& limits, std::string_view key, int64_t now);
// Windows of kind "session" first, otherwise in their order.
void sort_usage_windows(std::vector<UsageWindow>& windows);

// Asks a Codex CLI (resolved from the runtime) for its limits: at most 20
// seconds after the requests were written. Fails with the entry's error text.
Result<CodexLimits> query_codex_usage(const AiRuntime& runtime, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The entry of one service, or nothing when it has no subscription login.
std::optional<AiUsage> read_service_usage(std::string_view id, const AiRuntime& runtime);

// The body of read_ai_usage: entries in the order codex, claude, gemini.
Result<fw::json> read_ai_usage();

}  // namespace qm::integrations
