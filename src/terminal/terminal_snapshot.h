#pragma once
// The terminal snapshot taken before the main window closes. Each plain
// terminal leaves its session report behind so the page can restore it: an
// agent terminal must already hold the agent's restore reference (checked, not
// written); every other terminal's report is replaced by a small record
// {"agent":kind,"cwd":...,"id":kind} (the cwd the old report named, else the
// one the terminal was started in, else null) with kind "shell" (idle, or its child has
// ended) or "unreported" (runs something that cannot be resumed).
// JSON-lines sessions take no part.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/app.h"

namespace qm::terminal {

inline constexpr size_t kMaxReportBytes = 8192;

struct SnapshotEntry {
  std::string session_id;
  std::optional<uint32_t> pid;  // absent when the child has ended
  std::optional<std::string> cwd;  // the folder the terminal was started in, if given
};

// The fields of a session report that the snapshot reads.
struct SessionReport {
  std::optional<std::string> agent;
  std::string id;  // the restore reference
  std::optional<std::string> cwd;
};

// Nothing when the file does not exist; fails on other read errors (a link,
// FIFO or device in the report's place among them: never followed, never waited on), on more
// than 8192 bytes ("Agent session report is too large") and on bad JSON.
Result<std::optional<SessionReport>> read_session_report(const std::filesystem::path& path);

// 1 to 512 of ASCII letters, digits, ".", "_", "-", beginning with a letter or digit.
bool is_valid_restore_reference(std::string_view reference);

// "<app data>/terminal-sessions/<id>.json", creating the (private) folder;
// refuses ids that fail is_safe_identity ("invalid terminal identity").
Result<std::filesystem::path> session_report_path(const std::string& id);

// The record's text for kind "shell" or "unreported".
std::string snapshot_record(const std::string& kind, const std::optional<std::string>& cwd);

Status write_terminal_snapshot(const fw::App& app, const std::vector<SnapshotEntry>& entries);

// The body of pty_snapshot_sessions: lists the plain sessions, then writes.
Status snapshot_terminal_sessions(const fw::App& app);

}  // namespace qm::terminal
