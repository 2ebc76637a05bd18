#pragma once
// The command a terminal runs, decided just before its spawn: it always gets
// QUILLMERE_SESSION_REPORT (where the agents' reporters write), and when the
// terminal's earlier report names an agent session it can continue, the launch
// continues it, either directly (the launch runs that agent: its arguments are
// replaced) or typed (the launch is a shell: it runs the resume line first and
// then stays that shell).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "terminal/launch_args.h"

namespace qm::sessions {

struct SessionLaunch {
  std::string id;  // the terminal's session id
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  bool parse_jsonl = false;
  // The launch as the page asked for it requests an approval bypass itself;
  // without it a report's bypass is never carried over.
  bool asks_bypass = false;
};

struct SessionCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::filesystem::path report_path;  // the value of QUILLMERE_SESSION_REPORT
};

inline constexpr const char* kSessionReportVariable = "QUILLMERE_SESSION_REPORT";

// Fails only with session_report_path's texts ("invalid terminal identity", or
// the application-data folder's); everything else degrades to a plainer launch.
// A claim made here stays until forget_session_report of the terminal.
Result<SessionCommand> build_session_command(const SessionLaunch& launch,
                                             const terminal::IdentifyAgentCli& identify_agent_cli);

}  // namespace qm::sessions
