#pragma once
// Runs an agent's PowerShell script against an app's automation object: the
// script wrapped in a fixed template, run by pwsh in the project folder under
// a time limit, watched for the app's modal dialogs, hung windows and the
// agent's cancellation, and stopped with a reason meant for the agent. An app
// whose last script was stopped gets no new work until it answers again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "plugins/catalogue/app.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

using ScriptClock = std::chrono::steady_clock;

inline constexpr size_t kScriptOutputCap = 262144;
inline constexpr std::string_view kNoPowerShell =
    "PowerShell (pwsh) is not installed, so Quillmere cannot run application scripts.";

// "'" and the typographic single quotes doubled.
std::string quote_powershell_literal(std::string_view text);

// The ".ps1" text (without the byte-order mark) for the app and the script.
std::string build_app_script(const App& app, std::string_view script, const std::filesystem::path& pids_path,
                             const std::filesystem::path& window_path);

struct ScriptStop {
  enum class Kind { Cancelled, TimedOut, Dialog } kind;
  bool hung = false;      // TimedOut
  std::string text = {};  // Dialog
};
std::string stop_message(const ScriptStop& stop, const std::string& app_name, uint64_t seconds);

void mark_app_unfinished(const std::string& app_id, bool unfinished);
bool app_unfinished(const std::string& app_id);

// The outcome object, or the sentence saying why the script could not run.
std::variant<fw::sorted_json, std::string> run_app_script(const App& app, std::string_view script,
                                                          const std::filesystem::path& folder,
                                                          std::chrono::nanoseconds timeout,
                                                          ScriptClock::time_point start);

// Nothing when the request may go ahead, else (message, code). `announce`
// shows the app's window (given a handle, or its main window).
using AnnounceWindow = std::function<void(const std::optional<std::string>& hwnd)>;
std::optional<std::pair<std::string, std::string>> run_app_script_checked(const App& app,
                                                                          const std::filesystem::path& folder,
                                                                          const AnnounceWindow& announce);

}  // namespace qm::plugins
