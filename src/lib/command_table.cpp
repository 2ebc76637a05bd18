// Every application command, with how it runs and the arguments it reads, in
// reading order. A name missing here is answered "Command <name> not found".
#include <optional>

#include "app/background_mode.h"
#include "app/launch_requests.h"
#include "common/events/terminal_event_relay.h"
#include "config/config_commands.h"
#include "debug/data_policy.h"
#include "lib/command.h"
#include "terminal/busy_terminals.h"
#include "terminal/launch_profile.h"
#include "terminal/shell_detection.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_snapshot.h"
#include "updates/updater.h"

namespace qm::lib {
namespace {

using K = CommandKind;
using A = ArgKind;

// Marks the app as injected: read_args steps over it and stores nothing, so a body uses ctx.app,
// and asking args for "app" would throw.
ArgSpec app_arg() { return {"app", A::InjectApp}; }

// ---- subsystem 1: application shell ----

Result<json> is_debug(CommandContext&, const Args&) { return json(false); }

Result<json> app_take_launch_requests(CommandContext&, const Args&) {
  // Starting from an array makes the answer [] rather than null when there are no requests.
  json out = json::array();
  for (const auto& r : app::take_launch_requests()) out.push_back(app::launch_request_json(r));
  return out;
}

// The payload is declared as Any, so the page may send null but may not leave the key out. A
// target that is null or missing arrives as nullopt.
Result<json> emit_terminal_event(CommandContext& ctx, const Args& args) {
  return events::emit_terminal_event(ctx.app, args.text("event"), args.any("payload"), args.opt_text("target"));
}

Result<json> config_read(CommandContext&, const Args&) { return config::config_read(); }

// The body runs only after "text" was read as text; a missing or wrongly typed value is rejected
// before the config code is called.
Result<json> config_write(CommandContext&, const Args& args) { return config::config_write(args.text("text")); }

Result<json> update_check(CommandContext&, const Args&) { return updates::update_check(); }

Result<json> update_install(CommandContext&, const Args&) { return updates::update_install(); }

Result<json> update_restart(CommandContext& ctx, const Args&) { return updates::update_restart(ctx.app); }

// ---- subsystem 2: terminal sessions ----

ArgSpec profile_arg() {
  // TRY hands a reader's error back from the lambda, and read_args then wraps it in the sentence
  // that names the command and the key "profile".
  return {"profile", A::Custom, [](const json& v) -> Result<std::any> { return std::any(TRY(terminal::read_launch_profile(v))); }};
}

Result<json> detect_shells(CommandContext&, const Args&) { return terminal::detect_shells(); }

// Until the integrations area provides its entry-point, validation and command
// steps, a profile's program runs as the file it names.
Result<json> resolve_terminal_profile(CommandContext&, const Args& args) {
  // The type named here must be exactly the one the reader in profile_arg stored, since custom()
  // casts without converting.
  return terminal::resolve_terminal_profile(args.custom<terminal::LaunchProfile>("profile"),
                                            terminal::direct_cli_program_steps());
}

// Shared by agent_steer and the pty_ commands that work on one session. The bodies spell the key
// again, so renaming it here alone still compiles and fails only when a body asks for it.
ArgSpec session_id_arg() { return {"sessionId", A::Text}; }

Result<json> pty_ensure(CommandContext& ctx, const Args& args) {
  // The two flags become false when missing or null, while cwd is passed on as nullopt so that the
  // terminal code sees that none was given. Designated initializers must stay in the order in
  // which the struct declares its fields.
  return terminal::pty_ensure({.app = ctx.app,
                               .session_id = args.text("sessionId"),
                               .shell = args.text("shell"),
                               .args = args.text_list("args"),
                               .cwd = args.opt_text("cwd"),
                               .env = args.text_pairs("env"),
                               .parse_jsonl = args.opt_bool("parseJsonl").value_or(false),
                               .kill_on_agent_end = args.opt_bool("killOnAgentEnd").value_or(false)});
}

Result<json> pty_write(CommandContext&, const Args& args) {
  return terminal::pty_write(args.text("sessionId"), args.text("data"));
}

Result<json> pty_resize(CommandContext&, const Args& args) {
  // The casts lose nothing because both arguments are declared U16 and so came through read_u16.
  // Were they declared U32, a value of 65616 would wrap to 80 here.
  return terminal::pty_resize(args.text("sessionId"), static_cast<uint16_t>(args.number("cols")),
                              static_cast<uint16_t>(args.number("rows")));
}

Result<json> pty_kill(CommandContext&, const Args& args) { return terminal::pty_kill(args.text("sessionId")); }

Result<json> pty_replay(CommandContext&, const Args& args) { return terminal::pty_replay(args.text("sessionId")); }

// Runs as Pooled, unlike pty_write, pty_kill and pty_replay, so it goes through run_blocking and
// not run_blocking_bare.
Result<json> pty_test_run(CommandContext&, const Args& args) { return terminal::pty_test_run(args.text("sessionId")); }

Result<json> agent_steer(CommandContext&, const Args& args) {
  // The optional mode is passed on as it is; no default is chosen here, unlike the flags of
  // pty_ensure.
  return terminal::agent_steer(args.text("sessionId"), args.text("instruction"), args.opt_text("mode"));
}

Result<json> pty_busy_count(CommandContext&, const Args&) { return json(terminal::count_busy_sessions()); }

Result<json> pty_snapshot_sessions(CommandContext& ctx, const Args&) {
  // A failed status leaves the body here and reaches the page as a rejection; success has no value
  // to give, so the answer is null.
  TRY_STATUS(terminal::snapshot_terminal_sessions(ctx.app));
  return json(nullptr);
}

Result<json> app_background_enter(CommandContext& ctx, const Args&) {
  // The window is the one dispatch_entry copied from the invoke, so the page cannot name another
  // one in its arguments.
  TRY_STATUS(app::enter_background_mode(ctx.app, ctx.window));
  return json(nullptr);
}

Result<json> app_background_quit_started(CommandContext&, const Args&) {
  app::app_background_quit_started();
  return json(nullptr);
}

// ---- subsystem 16: diagnostics ----

Result<json> get_data_policy(CommandContext&, const Args&) { return debug::data_policy_json(debug::get_data_policy()); }

// Each row ties a name to its kind, arguments and body. The argument order decides which error a
// page sees first: pty_resize called with an empty object complains about sessionId, not cols. The
// kind decides the thread: an Inline or Synchronous body holds up the invoking thread until it
// returns, so slow work belongs under another kind.
std::vector<CommandEntry> build_table() {
  return {
      {"app_background_enter", K::Synchronous, {app_arg(), {"window", A::InjectWindow}}, app_background_enter},
      {"app_background_quit_started", K::Synchronous, {}, app_background_quit_started},
      {"app_take_launch_requests", K::Inline, {}, app_take_launch_requests},
      {"agent_steer", K::SelfPooled, {session_id_arg(), {"instruction", A::Text}, {"mode", A::OptText}}, agent_steer},
      {"config_read", K::Pooled, {app_arg()}, config_read},
      {"config_write", K::Pooled, {app_arg(), {"text", A::Text}}, config_write},
      {"detect_shells", K::InTask, {}, detect_shells},
      {"emit_terminal_event", K::InTask, {app_arg(), {"event", A::Text}, {"payload", A::Any}, {"target", A::OptText}},
       emit_terminal_event},
      {"get_data_policy", K::Inline, {}, get_data_policy},
      {"is_debug", K::Inline, {}, is_debug},
      {"pty_busy_count", K::Pooled, {}, pty_busy_count},
      {"pty_ensure",
       K::SelfPooled,
       {app_arg(), session_id_arg(), {"shell", A::Text}, {"args", A::TextList}, {"cwd", A::OptText},
        {"env", A::TextPairs}, {"parseJsonl", A::OptBool}, {"killOnAgentEnd", A::OptBool}},
       pty_ensure},
      {"pty_kill", K::SelfPooled, {session_id_arg()}, pty_kill},
      {"pty_replay", K::SelfPooled, {session_id_arg()}, pty_replay},
      {"pty_resize", K::SelfPooled, {session_id_arg(), {"cols", A::U16}, {"rows", A::U16}}, pty_resize},
      {"pty_snapshot_sessions", K::Pooled, {app_arg()}, pty_snapshot_sessions},
      {"pty_test_run", K::Pooled, {session_id_arg()}, pty_test_run},
      {"pty_write", K::SelfPooled, {session_id_arg(), {"data", A::Text}}, pty_write},
      {"resolve_terminal_profile", K::InTask, {profile_arg()}, resolve_terminal_profile},
      {"update_check", K::Pooled, {}, update_check},
      {"update_install", K::Pooled, {}, update_install},
      {"update_restart", K::Synchronous, {app_arg()}, update_restart},
  };
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  // Built on the first call, which the language makes safe between threads, and never changed
  // afterwards, so addresses of its entries stay the same.
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

}  // namespace qm::lib
