/*
 * Decides whether a terminal's launch continues the agent session named in its earlier report, and
 * builds the command for it. The report is read first, then the session is claimed for this
 * terminal, and only then is the command changed. Replacing the arguments of a launch that runs
 * the agent itself is tried first; otherwise a resume line is appended in the form the shell
 * takes. Every path after the report path is known returns a usable command, at the least the
 * launch as given.
 */
#include "sessions/session_command.h"

#include <filesystem>

#include "core/text.h"
#include "sessions/session_report.h"
#include "sessions/session_resume.h"
#include "terminal/shell_wrappers.h"
#include "terminal/terminal_snapshot.h"

namespace qm::sessions {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a failing lookup from throwing; it counts as no directory, and the
// launch keeps its own cwd.
bool is_existing_dir(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && fs::is_directory(*path, ec);
}

// Drops folder and extension, so "PowerShell.exe" compares as "powershell".
std::string lower_stem(const std::string& program) { return ascii_lower(fs::path(program).stem().string()); }

bool launch_runs_agent(const ResumeSpec& spec, const std::string& program, const std::vector<std::string>& args) {
  auto inner = terminal::unwrap_launch(program, args);
  return inner && program_is_agent(spec.program, *inner).is_agent;
}

// The report's resume with the permission guard applied.
std::optional<AgentResume> guarded_resume(const Report& report, bool asks_bypass) {
  auto resume = agent_resume_args(report);
  if (resume) drop_unasked_bypass(*resume, asks_bypass);
  return resume;
}

std::optional<std::vector<std::string>> direct_resume_args(const SessionLaunch& launch, const Report& report) {
  auto resume = guarded_resume(report, launch.asks_bypass);
  if (!resume) return std::nullopt;
  terminal::AgentResume groups{.agent_id = resume->agent, .groups = resume->groups};
  // An agent id without a resume spec gives a default AgentMatch.
  auto is_agent = [](std::string_view agent_id, const terminal::ProfileCli& inner) -> terminal::AgentMatch {
    const ResumeSpec* spec = find_resume_spec(agent_id);
    return spec ? program_is_agent(spec->program, inner) : terminal::AgentMatch{};
  };
  return terminal::build_resume_args(launch.program, launch.args, groups, is_agent);
}

std::optional<std::string> typed_resume_line(const SessionLaunch& launch, const Report& report, bool powershell) {
  auto resume = guarded_resume(report, launch.asks_bypass);
  if (!resume) return std::nullopt;
  return resume_command_line(*resume, powershell);
}

// Tries both ways of resuming without changing the launch, so that a session is claimed only when
// this terminal could continue it. The PowerShell form of the line is asked for just to learn
// whether a line exists; its text is discarded.
bool is_resumable(const SessionLaunch& launch, const Report& report, const terminal::IdentifyAgentCli& identify) {
  if (direct_resume_args(launch, report)) return true;
  auto host = terminal::plain_shell_launch(launch.program, launch.args, false, identify);
  return host && terminal::is_shell_program(host->program, report.agent) && typed_resume_line(launch, report, true);
}

}  // namespace

Result<SessionCommand> build_session_command(const SessionLaunch& launch,
                                             const terminal::IdentifyAgentCli& identify_agent_cli) {
  fs::path report_path = TRY(terminal::session_report_path(launch.id));
  SessionCommand command{.program = launch.program, .args = launch.args, .cwd = launch.cwd, .report_path = report_path};
  if (launch.parse_jsonl) return command;
  std::optional<Report> report = read_session_report(report_path);
  if (!report) return command;

  // The order matters: the claim is attempted only after is_resumable holds, so a launch that
  // cannot resume takes no session from another terminal.
  if (is_resumable(launch, *report, identify_agent_cli) && !claim_agent_session(*report, launch.id)) {
    // Another terminal continues that session: this one is a plain shell.
    report->agent = "shell";
  }

  // The agent's saved session is gone: it starts fresh, as asked.
  if ((report->agent == "claude" || report->agent == "pi") && report->path && fs::path(*report->path).is_absolute()) {
    std::error_code ec;
    // A launch that does not run the agent itself goes on to the steps below even when the file is
    // gone.
    if (!fs::is_regular_file(*report->path, ec) &&
        launch_runs_agent(*find_resume_spec(report->agent), launch.program, launch.args)) {
      return command;
    }
  }

  // The plain shell to use in place of the launch, if one applies. An unreported session gets one
  // only when the launch runs a known agent.
  std::optional<terminal::ProfileCli> host;
  if (terminal::is_valid_restore_reference(report->id)) {
    if (find_resume_spec(report->agent)) {
      host = terminal::plain_shell_launch(launch.program, launch.args, false, identify_agent_cli);
    } else if (report->agent == "shell") {
      host = terminal::plain_shell_launch(launch.program, launch.args, true, identify_agent_cli);
    } else if (report->agent == "unreported") {
      auto specs = resume_specs();
      bool runs_agent = std::any_of(specs.begin(), specs.end(), [&](const ResumeSpec& spec) {
        return launch_runs_agent(spec, launch.program, launch.args);
      });
      if (runs_agent) host = terminal::plain_shell_launch(launch.program, launch.args, true, identify_agent_cli);
    }
  }

  // Works on the original launch, so when it succeeds the host found above is not used.
  if (auto resumed = direct_resume_args(launch, *report)) {
    command.args = std::move(*resumed);
    if (is_existing_dir(report->cwd)) command.cwd = report->cwd;
    return command;
  }

  // Must come before the stem is taken: the shell's kind, and the arguments the line is added to,
  // are those of the host.
  if (host) {
    command.program = std::move(host->program);
    command.args = std::move(host->args);
  }
  // Arguments that already carry a command flag stay as they are, since the branches below would
  // append a second one.
  if (terminal::has_shell_command_flag(command.args)) return command;
  const std::string stem = lower_stem(command.program);
  const bool powershell = stem == "pwsh" || stem == "powershell";
  auto line = typed_resume_line(launch, *report, powershell);
  if (!line) return command;
  if (is_existing_dir(report->cwd)) command.cwd = report->cwd;

  if (powershell) {
    // -NoExit keeps PowerShell open after the line has run.
    command.args.insert(command.args.end(), {"-NoExit", "-Command", *line});
  } else if (stem == "cmd") {
    if (report->agent != "pi") {
      // cmd does not treat single quotes as quoting and would pass them on as text; /K keeps it
      // open after the line.
      std::erase(*line, '\'');
      command.args.insert(command.args.end(), {"/K", *line});
    }
  } else if (stem == "sh" || stem == "zsh" || stem == "bash" || stem == "fish") {
    // The resume runs first; then the shell replaces itself with the same shell, so the terminal stays one.
    std::string text = *line + "; exec " + quote_shell_arg(command.program, false);
    // Reads the arguments before -c is added, so the second shell gets only the original ones:
    // bash with -l becomes bash -l -c "<line>; exec bash -l", and does not resume again.
    for (const auto& a : command.args) text += " " + quote_shell_arg(a, false);
    command.args.insert(command.args.end(), {"-c", std::move(text)});
  }
  return command;
}

}  // namespace qm::sessions
