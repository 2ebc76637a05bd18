#pragma once
// Claude Code's status-line relay: Claude passes its subscription limits to
// its status-line command, so every Claude folder gets our relay stub as that
// command. The relay (quillmere-agent-helper statusline-relay) saves the
// limits in "quillmere-usage.json" and runs the user's previous status line,
// kept in "hooks/quillmere-statusline.chain".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::integrations {

inline constexpr const char* kUsageFileName = "quillmere-usage.json";
inline constexpr const char* kChainFileName = "quillmere-statusline.chain";

// One usage window of the usage display.
struct UsageWindow {
  std::string kind;   // "session", "weekly"
  std::string label;  // "5-hour", "Weekly"
  double used_percent = 0;
  std::optional<int64_t> resets_at = std::nullopt;  // Unix seconds
  std::optional<std::string> resets_text = std::nullopt;
};
// {"kind", "label", "usedPercent", "resetsAt", "resetsText"}
fw::json usage_window_json(const UsageWindow& window);

struct ClaudeUsage {
  std::optional<int64_t> updated_at;
  std::vector<UsageWindow> windows;  // five-hour, then seven-day
};

// The Claude folders: ".claude" below the home folder (USERPROFILE, else
// HOME), then `configured` (the integrations record's claude folder) when it
// is a different folder.
std::vector<std::filesystem::path> claude_config_dirs_with(const std::filesystem::path& home,
                                                           const std::optional<std::filesystem::path>& configured);

// The same for the home folder given: the record's folder comes from
// load_integration_config and ai_home_dir of its "claude" runtime (an empty
// runtime when none is stored); a record that cannot be read adds nothing.
std::vector<std::filesystem::path> claude_config_dirs(const std::filesystem::path& home);

// Installs the relay stub and points "statusLine" at it, keeping the user's
// previous command in the chain file. `helper` empty: agent_helper_path().
Status install_claude_statusline(const std::filesystem::path& claude_dir, const std::filesystem::path& helper = {});

// Puts the chained command back (or drops "statusLine" when there was none)
// and deletes the relay's files and the usage file.
Status remove_claude_statusline(const std::filesystem::path& claude_dir);

// The saved windows; nothing when the file is missing, unreadable or holds none.
// A window whose reset time has passed reads 0 % without a reset time.
std::optional<ClaudeUsage> read_claude_usage(const std::filesystem::path& claude_dir, int64_t now);

// The relay's merge: the usage file to write for the received "rate_limits",
// or nothing when neither received window is newer than the saved reading.
// A reading older than an hour always gives way; otherwise an older window
// (reset more than 30 min earlier) or a lower percentage in the same window
// keeps the saved one, since usage only grows within a window.
std::optional<fw::json> merge_claude_usage(const std::optional<fw::json>& saved, const fw::json& rate_limits,
                                           int64_t now);

// A JSON number as Unix seconds: fraction dropped, saturating, NaN → 0.
int64_t saturating_seconds(double value);

}  // namespace qm::integrations
