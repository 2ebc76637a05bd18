#pragma once
// The session report an agent's hook, plug-in or extension writes for the
// terminal it runs in ("<app data>/terminal-sessions/<terminal id>.json"), and
// the process-wide claims that keep two terminals from resuming one agent session.
//
// Report files sit in a folder every terminal process can write, so they are
// outside input: only a regular file of at most 8192 bytes is read, a link, a
// FIFO or a device counts as no report, and opening never waits.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sessions {

inline constexpr size_t kMaxReportBytes = 8192;

struct Report {
  std::string agent;
  std::string id;
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> cwd = std::nullopt;
  std::optional<std::string> permission_mode = std::nullopt;
  std::vector<std::string> flags = {};
};

// Reads a report's JSON text: an object with text members "agent" and "id";
// "path", "cwd" and "permission_mode" texts or null; "flags" a list of texts.
// Unknown members are ignored; anything else is no report.
std::optional<Report> parse_report(std::string_view text);

// The report at `path`, or nothing: missing, not a regular file, a link,
// larger than 8192 bytes, unreadable or not a report. Never reports why.
std::optional<Report> read_session_report(const std::filesystem::path& path);

// "<agent>:<reference>": pi's session file when it has one, else the id.
std::string claim_key(const Report& report);

// Claims the report's agent session for the terminal. Refused when another
// terminal holds it; the same terminal claiming again is granted.
bool claim_agent_session(const Report& report, const std::string& terminal_id);

// Drops every claim the terminal holds.
void forget_session_report(const std::string& terminal_id);

}  // namespace qm::sessions
