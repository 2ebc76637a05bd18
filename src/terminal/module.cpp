#include "terminal/module.h"

#include <chrono>

#include "framework/json.h"
#include "terminal/busy_terminals.h"
#include "terminal/launch_profile.h"
#include "terminal/pty_session.h"
#include "terminal/shell_detection.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_snapshot.h"

namespace qm::terminal {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using K = fw::CommandKind;

const Arg<std::string> kSessionId{"sessionId"};
const Arg<std::string> kShell{"shell"};
const Arg<std::vector<std::string>> kArgs{"args"};
const Arg<std::optional<std::string>> kCwd{"cwd"};
const Arg<fw::TextPairs> kEnv{"env"};
const Arg<std::optional<bool>> kParseJsonl{"parseJsonl"};
const Arg<std::optional<bool>> kKillOnAgentEnd{"killOnAgentEnd"};
const Arg<std::string> kData{"data"};
const Arg<uint16_t> kCols{"cols"};
const Arg<uint16_t> kRows{"rows"};
const Arg<std::string> kInstruction{"instruction"};
const Arg<std::optional<std::string>> kMode{"mode"};
const Arg<LaunchProfile> kProfile{"profile", &read_launch_profile};

Result<fw::json> pty_ensure_cmd(CommandContext& ctx, const Args& args) {
  return pty_ensure({.app = ctx.app,
                     .session_id = args[kSessionId],
                     .shell = args[kShell],
                     .args = args[kArgs],
                     .cwd = args[kCwd],
                     .env = args[kEnv],
                     .parse_jsonl = args[kParseJsonl].value_or(false),
                     .kill_on_agent_end = args[kKillOnAgentEnd].value_or(false)});
}

Result<fw::json> pty_snapshot_sessions_cmd(CommandContext& ctx, const Args&) {
  TRY_STATUS(snapshot_terminal_sessions(ctx.app));
  return fw::json(nullptr);
}

// Commands on one terminal id are served one after another in the order the
// page sent them: a kill sent right after an ensure ends the session that the
// ensure starts, and a write sent right after it reaches that session.
fw::CommandEntry on_one_id(fw::CommandEntry entry) { return fw::in_invoke_order(std::move(entry), "terminal", kSessionId.key); }

std::vector<fw::CommandEntry> commands() {
  return {
      // The writes answer when the terminal has taken them, without a thread waiting for that.
      on_one_id({"agent_steer", K::SelfPooled, {kSessionId, kInstruction, kMode},
                 [](CommandContext& ctx, const Args& a) -> Result<fw::json> {
                   agent_steer(a[kSessionId], a[kInstruction], a[kMode], ctx.defer());
                   return fw::json(nullptr);
                 }}),
      {"detect_shells", K::InTask, {}, [](CommandContext&, const Args&) { return detect_shells(); }},
      {"pty_busy_count", K::Pooled, {},
       [](CommandContext&, const Args&) -> Result<fw::json> { return fw::json(count_busy_sessions()); }},
      on_one_id({"pty_ensure", K::SelfPooled, {kSessionId, kShell, kArgs, kCwd, kEnv, kParseJsonl, kKillOnAgentEnd},
                 pty_ensure_cmd}),
      on_one_id({"pty_kill", K::SelfPooled, {kSessionId},
                 [](CommandContext&, const Args& a) { return pty_kill(a[kSessionId]); }}),
      on_one_id({"pty_replay", K::SelfPooled, {kSessionId},
                 [](CommandContext&, const Args& a) { return pty_replay(a[kSessionId]); }}),
      on_one_id({"pty_resize", K::SelfPooled, {kSessionId, kCols, kRows},
                 [](CommandContext&, const Args& a) { return pty_resize(a[kSessionId], a[kCols], a[kRows]); }}),
      {"pty_snapshot_sessions", K::Pooled, {}, pty_snapshot_sessions_cmd},
      on_one_id({"pty_test_run", K::Pooled, {kSessionId},
                 [](CommandContext&, const Args& a) { return pty_test_run(a[kSessionId]); }}),
      on_one_id({"pty_write", K::SelfPooled, {kSessionId, kData},
                 [](CommandContext& ctx, const Args& a) -> Result<fw::json> {
                   pty_write(a[kSessionId], a[kData], ctx.defer());
                   return fw::json(nullptr);
                 }}),
      // Until another area gives entry points and validation, a profile's program runs as the file it names.
      {"resolve_terminal_profile", K::InTask, {kProfile},
       [](CommandContext&, const Args& a) { return resolve_terminal_profile(a[kProfile], cli_program_steps()); }},
  };
}

}  // namespace

fw::Module terminal_module() {
  return {
      .name = "terminal",
      .commands = commands(),
      .on_save_sessions = snapshot_terminal_sessions,
      .on_stop_sessions =
          [](const fw::App& app) {
            stop_all_sessions();
            // Off the main thread (quitting without the page, just before the exit)
            // the kills are waited for, so the exit does not cut them short.
            if (!app.on_main_thread()) (void)wait_sessions_stopped(std::chrono::seconds(3));
          },
      .on_exit = [](const fw::App&) { (void)wait_sessions_stopped(std::chrono::seconds(3)); },
  };
}

}  // namespace qm::terminal
