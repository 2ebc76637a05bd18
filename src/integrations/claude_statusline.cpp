/*
 * Installs a relay as Claude Code's status line command, removes it again, and handles the usage
 * figures kept in the configuration folder. Installing writes the script, then saves the user's
 * previous command in a chain file, then changes the settings; removing restores the settings
 * before it deletes the files. merge_claude_usage computes the new saved figures from received
 * rate limits without writing them, and read_claude_usage turns the saved file into windows. Those
 * two share the member names "fiveHour", "sevenDay" and "updatedAt", so they must change together.
 */
#include "integrations/claude_statusline.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "framework/json_fwd.h"
#include "integrations/agent_scripts.h"
#include "integrations/ai_runtime.h"
#include "integrations/integrations_record.h"
#include "integrations/config_entries.h"
#include "integrations/config_write.h"
#include "integrations/session_hooks.h"
#include "platform/outside_file.h"

namespace qm::integrations {
namespace fs = std::filesystem;
using fw::json;
using fw::sorted_json;

namespace {

fs::path hooks_dir(const fs::path& claude_dir) { return claude_dir / "hooks"; }

// Compares text and does not resolve symbolic links: "/home/u//.claude/" equals "/home/u/.claude",
// but a link to that folder counts as different.
bool same_folder(const fs::path& a, const fs::path& b) {
  // Component by component: separators doubled or trailing do not matter.
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.lexically_normal())
      if (!c.empty() && c != ".") out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

Result<std::string> relay_command(const fs::path& stub) {
  const std::string& text = stub.native();
  // The command ends up as one line in a JSON file, so a path with a line break or with bytes that
  // are not UTF-8 is refused.
  if (text.find_first_of("\r\n") != std::string::npos || !is_valid_utf8(text)) return fail("unsupported status line path");
  return "sh " + sh_quote(text);
}

std::optional<double> number(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Decides whether a received window may replace the saved one, since several sessions can report
// and an idle one may hold older figures. Resets within 1800 seconds count as the same window,
// where usage just grows, so a lower percentage is older. With a saved reset of 10000 at 60%, a
// reset of 10000 at 55% is refused, 8000 is refused as an earlier window, and 12000 at 5% is
// accepted as a new one.
bool received_is_current(const json* saved_window, const json& received, bool fresh) {
  if (!received.is_object()) return false;
  // With no recent saved window to defend, whatever object arrives is taken.
  if (!fresh || saved_window == nullptr || !saved_window->is_object()) return true;
  auto saved_reset = number(*saved_window, "resets_at");
  auto received_reset = number(received, "resets_at");
  if (!saved_reset || !received_reset) return true;
  double gap = *received_reset - *saved_reset;
  if (gap < -1800) return false;
  auto saved_used = number(*saved_window, "used_percentage");
  auto received_used = number(received, "used_percentage");
  if (gap <= 1800 && saved_used && received_used && *received_used < *saved_used) return false;
  return true;
}

}  // namespace

json usage_window_json(const UsageWindow& w) {
  json j;
  j["kind"] = w.kind;
  j["label"] = w.label;
  j["usedPercent"] = w.used_percent;
  j["resetsAt"] = w.resets_at ? json(*w.resets_at) : json(nullptr);
  j["resetsText"] = w.resets_text ? json(*w.resets_text) : json(nullptr);
  return j;
}

// Converting a double outside the int64 range is undefined behaviour, so such values are clamped
// first. The upper literal rounds to 2^63, the first value that does not fit, hence >=. NaN fails
// both comparisons and needs its own test. Fractions are cut off: 12.9 gives 12.
int64_t saturating_seconds(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// The default folder comes first; the configured one is added when it differs, so a caller going
// through the list does not handle the same folder twice.
std::vector<fs::path> claude_config_dirs_with(const fs::path& home, const std::optional<fs::path>& configured) {
  std::vector<fs::path> dirs{home / ".claude"};
  if (configured && !same_folder(*configured, dirs.front())) dirs.push_back(*configured);
  return dirs;
}

std::vector<fs::path> claude_config_dirs(const fs::path& home) {
  std::optional<fs::path> configured;
  // If the record cannot be loaded, the default folder alone is returned. A record without a
  // "claude" entry still goes through ai_home_dir with an empty runtime, which may find a folder
  // in the environment.
  if (auto record = load_integration_config()) {
    AiRuntime runtime;
    if (auto it = record->runtimes.find("claude"); it != record->runtimes.end()) runtime = it->second;
    if (auto dir = ai_home_dir(runtime, "claude")) configured = *dir;
  }
  return claude_config_dirs_with(home, configured);
}

Status install_claude_statusline(const fs::path& claude_dir, const fs::path& helper_in) {
  fs::path helper = helper_in.empty() ? agent_helper_path() : helper_in;
  fs::path hooks = hooks_dir(claude_dir);
  std::error_code ec;
  fs::create_directories(hooks, ec);
  if (ec) return fail(os_error(ec.value()));
  fs::path stub = hooks / std::string(kStatuslineStubName);
  // Written before the settings change, so the settings do not point at a script that was not
  // created.
  TRY_STATUS(write_managed_file(stub, statusline_stub_text(helper)));
  std::string command = TRY(relay_command(stub));

  fs::path settings_path = claude_dir / "settings.json";
  AgentSettings file{.document = sorted_json::object()};
  // A missing file starts as an empty object. One that exists but cannot be read or parsed ends
  // the installation, so the user's settings are not overwritten.
  if (fs::exists(settings_path, ec)) {
    std::string text = TRY(read_config_text(settings_path));
    auto parsed = parse_agent_settings(text, agent_reads_comments("claude"));
    if (!parsed) return fail(settings_path.string() + ": " + parsed.error().message);
    file = std::move(*parsed);
  }
  sorted_json& settings = file.document;
  if (!settings.is_object()) return fail("settings must be an object");
  // Starts from the existing object, so that its other members survive when type and command are
  // replaced.
  sorted_json status_line = sorted_json::object();
  if (auto it = settings.find("statusLine"); it != settings.end()) {
    if (!it->is_object()) return fail("statusLine must be an object");
    status_line = *it;
  }
  std::string previous;
  if (auto it = status_line.find("command"); it != status_line.end() && it->is_string())
    previous = std::string(trim_unicode_white_space(it->get_ref<const std::string&>()));
  // Already installed: the chain file and the settings stay untouched.
  if (previous == command) return {};

  fs::path chain = hooks / kChainFileName;
  // A command of the user's own is kept in the chain file, from which remove_claude_statusline
  // restores it. A relay command with a different path is not saved, as the relay would then be
  // chained to itself; the chain file stays as it was. With no previous command, a leftover chain
  // file is removed, so that an outdated command does not come back.
  if (!previous.empty() && previous.find("quillmere-statusline") == std::string::npos) {
    auto written = atomic_write_file(chain, previous);
    // Stops before the settings are changed, because they still hold the sole copy of the user's
    // command.
    if (!written) return fail(written.error().errno_value ? os_error(written.error().errno_value) : written.error());
  } else if (previous.empty()) {
    (void)remove_file_if_exists(chain);
  }
  status_line["type"] = "command";
  status_line["command"] = command;
  settings["statusLine"] = std::move(status_line);
  return write_config_if_changed(settings_path, agent_settings_text(file));
}

Status remove_claude_statusline(const fs::path& claude_dir) {
  fs::path hooks = hooks_dir(claude_dir);
  fs::path settings_path = claude_dir / "settings.json";
  // Settings that cannot be read are skipped and the files are still deleted. Settings that can be
  // read but not parsed stop the removal, since they may still name the script.
  if (auto text = read_config_text(settings_path)) {
    auto parsed = parse_agent_settings(*text, agent_reads_comments("claude"));
    if (!parsed) return fail(settings_path.string() + ": " + parsed.error().message);
    sorted_json& settings = parsed->document;
    auto line = settings.is_object() ? settings.find("statusLine") : settings.end();
    if (line != settings.end() && line->is_object()) {
      auto cmd = line->find("command");
      // A command that does not mention the relay was set by someone else since, and is left
      // alone.
      if (cmd != line->end() && cmd->is_string() &&
          cmd->get_ref<const std::string&>().find("quillmere-statusline") != std::string::npos) {
        std::string chained;
        if (auto c = read_config_text(hooks / kChainFileName)) chained = std::string(trim_unicode_white_space(*c));
        // Restoring the command keeps the other members of the status line; with nothing to
        // restore, the whole entry goes.
        if (!chained.empty()) (*line)["command"] = chained;
        else settings.erase("statusLine");
        // Must succeed before the files are deleted, or the settings could name a script that no
        // longer exists.
        TRY_STATUS(write_config_if_changed(settings_path, agent_settings_text(*parsed)));
      }
    }
  }
  for (const char* name : {"quillmere-statusline.ps1", "quillmere-statusline.sh", "quillmere-statusline.py", kChainFileName})
    TRY_STATUS(remove_file_if_exists(hooks / name));
  return remove_file_if_exists(claude_dir / kUsageFileName);
}

// Gives nothing when the file is missing, malformed or without a usable window, so the caller can
// show its note in place of empty figures.
std::optional<ClaudeUsage> read_claude_usage(const fs::path& claude_dir, int64_t now) {
  auto text = platform::read_outside_file(claude_dir / kUsageFileName);
  if (!text) return std::nullopt;
  auto read = parse_json_strict<sorted_json>(*text, {.keep_last_duplicate = true});
  if (!read || !read->is_object()) return std::nullopt;
  const sorted_json& parsed = *read;
  ClaudeUsage usage;
  // A window without a numeric percentage is left out, while a missing reset time just stays
  // unset. A reset equal to `now` counts as passed and shows 0.
  auto window = [&](const char* member, const char* kind, const char* label) {
    auto it = parsed.find(member);
    if (it == parsed.end() || !it->is_object()) return;
    auto used = it->find("used_percentage");
    if (used == it->end() || !used->is_number()) return;
    UsageWindow w{.kind = kind, .label = label, .used_percent = used->get<double>()};
    if (auto reset = it->find("resets_at"); reset != it->end() && reset->is_number()) {
      int64_t at = saturating_seconds(reset->get<double>());
      if (now < at) w.resets_at = at;
      else w.used_percent = 0;  // the window has reset since
    }
    usage.windows.push_back(std::move(w));
  };
  window("fiveHour", "session", "5-hour");
  window("sevenDay", "weekly", "Weekly");
  if (usage.windows.empty()) return std::nullopt;
  if (auto it = parsed.find("updatedAt"); it != parsed.end() && it->is_number())
    usage.updated_at = saturating_seconds(it->get<double>());
  return usage;
}

// Nothing means that the saved figures should stay as they are: either no known window was
// received or none of them is current.
std::optional<json> merge_claude_usage(const std::optional<json>& saved, const json& rate_limits, int64_t now) {
  if (!rate_limits.is_object() || (!rate_limits.contains("five_hour") && !rate_limits.contains("seven_day")))
    return std::nullopt;
  const json* saved_obj = saved && saved->is_object() ? &*saved : nullptr;
  bool fresh = false;
  // Saved figures defend themselves for less than an hour. Saved at 1000, they are fresh at 4599
  // and no longer at 4600; figures without a numeric time are not fresh.
  if (saved_obj)
    if (auto updated = number(*saved_obj, "updatedAt")) fresh = static_cast<double>(now) - *updated < 3600;
  auto saved_window = [&](const char* key) -> const json* {
    if (!saved_obj) return nullptr;
    auto it = saved_obj->find(key);
    return it == saved_obj->end() ? nullptr : &*it;
  };
  // A missing window becomes null, which received_is_current rejects, so the saved one is kept.
  auto received = [&](const char* key) -> json {
    auto it = rate_limits.find(key);
    return it == rate_limits.end() ? json(nullptr) : *it;
  };
  json five = received("five_hour"), seven = received("seven_day");
  const json* saved_five = saved_window("fiveHour");
  const json* saved_seven = saved_window("sevenDay");
  bool five_current = received_is_current(saved_five, five, fresh);
  bool seven_current = received_is_current(saved_seven, seven, fresh);
  if (!five_current && !seven_current) return std::nullopt;
  json out;
  out["updatedAt"] = now;
  // Each window is chosen separately, so a current five-hour figure can stand beside the saved
  // seven-day one. The common time is `now` even when one of them was carried over.
  out["fiveHour"] = five_current ? five : (saved_five ? *saved_five : json(nullptr));
  out["sevenDay"] = seven_current ? seven : (saved_seven ? *saved_seven : json(nullptr));
  return out;
}

}  // namespace qm::integrations
