/*
 * Hooks session reports into the life of a terminal. At module start it registers a spawn
 * decorator for the command stage and an observer for ended sessions. The decorator hands the
 * plan's current command to build_session_command, writes the result back over it and sets the
 * report variable in its environment. The observer drops the report state kept under the same id,
 * which also releases a claim made while the command was built.
 */
#include "sessions/module.h"

#include "integrations/agent_recognition.h"
#include "sessions/session_command.h"
#include "sessions/session_report.h"
#include "sessions/session_resume.h"
#include "terminal/session_observers.h"

namespace qm::sessions {
namespace {

bool recognised_agent(std::string_view label, std::string_view executable, std::span<const std::string> line) {
  std::vector<std::string> args(line.begin(), line.end());
  return integrations::identify_agent_cli(label, executable, args).has_value();
}

// The launch holds copies, and TRY returns before the first write to the plan, so a failed build
// leaves the plan's command as it was.
Status shape_command(terminal::SpawnPlan& plan) {
  // What the page asked for, not what earlier steps made of it: the page stored
  // this launch, while the report is written by whatever ran in the terminal.
  std::vector<std::string> asked{plan.shell};
  asked.insert(asked.end(), plan.args.begin(), plan.args.end());
  SessionLaunch launch{.id = plan.id,
                       .program = plan.command.program,
                       .args = plan.command.args,
                       .cwd = plan.command.cwd,
                       .parse_jsonl = plan.parse_jsonl,
                       .asks_bypass = launch_asks_bypass(asked)};
  SessionCommand command = TRY(build_session_command(launch, recognised_agent));
  plan.command.program = std::move(command.program);
  plan.command.args = std::move(command.args);
  plan.command.cwd = std::move(command.cwd);
  plan.command.env.set(kSessionReportVariable, command.report_path.string());
  return {};
}

}  // namespace

fw::Module sessions_module() {
  return {
      .name = "sessions",
      .on_start =
          [](const fw::StartInputs&) {
            terminal::add_spawn_decorator(
                {.name = "session report", .stage = terminal::SpawnStage::Command, .apply = shape_command});
            terminal::subscribe_session_ended(
                [](const std::string& id, terminal::SessionEndReason) { forget_session_report(id); });
          },
  };
}

}  // namespace qm::sessions
