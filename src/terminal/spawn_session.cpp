/*
 * Starts one terminal: opens the pty, lets the decorators shape the command, spawns the child and
 * hands shares of the session's state to a detached reader thread. Until that thread runs, a
 * failure is published from here as SpawnFailed; afterwards the reader, or whoever stops the
 * session, reports the end. The order of the stages matters, because each may overwrite what the
 * one before it put into the plan.
 */
#include "terminal/spawn_session.h"

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/unicode_text.h"
#include "core/paths.h"
#include "terminal/launch_args.h"
#include "terminal/session_reader.h"

namespace qm::terminal {


// Later writes win: the base environment, then the passed-through variables, then the fixed ones,
// then the caller's. A caller that sends TERM=dumb therefore replaces xterm-256color.
void apply_session_env(Environment& env, const std::string& id, const EnvPairs& caller) {
  for (std::string_view name : kPassThroughEnv) {
    auto value = env_var(std::string(name).c_str());
    if (!value || !is_valid_utf8(*value)) continue;  // left as the base environment has it
    env.set(std::string(name), name == "PATH" ? terminal_path_value(*value) : *value);
  }
  env.set("TERM", "xterm-256color");
  env.set("TERM_PROGRAM", "Quillmere");
  env.set("QUILLMERE_TERMINAL", id);
  for (const auto& [name, value] : caller) env.set(name, value);
}

Result<std::unique_ptr<PtySession>> spawn_session(SpawnRequest req) {
  // Every way out before the reader runs tells the subscribers once.
  auto failed = [&](Error e) -> Result<std::unique_ptr<PtySession>> {
    // Reads req.id at the moment of failure, so the id must not be moved out of req anywhere
    // below.
    publish_session_ended(req.id, SessionEndReason::SpawnFailed);
    return std::unexpected(std::move(e));
  };
  auto master = PtyMaster::open(kInitialPtySize);
  if (!master) return failed(std::move(master).error());
  // Comes after the pty is open, so a failed open leaves these once-per-process steps to a later
  // spawn.
  run_first_spawn_steps();

  // Only req.env is moved, as nothing reads it again; the other fields are copied because later
  // steps still need some of them.
  SpawnPlan plan{.app = req.app,
                 .id = req.id,
                 .shell = req.shell,
                 .args = req.args,
                 .cwd = req.cwd,
                 .parse_jsonl = req.parse_jsonl,
                 .extra_env = req.parse_jsonl ? EnvPairs{} : std::move(req.env),
                 .command = PtyCommand{.program = req.shell, .args = req.args, .cwd = req.cwd, .env = Environment::current()}};
  if (auto s = run_spawn_stage(SpawnStage::Environment, plan); !s) return failed(std::move(s).error());
  if (auto s = run_spawn_stage(SpawnStage::Command, plan); !s) return failed(std::move(s).error());
  PtyCommand& command = plan.command;

  // The check works on a copy taken after the Command stage, so it sees a rewritten program, while
  // command keeps its exact bytes.
  std::vector<std::string> words;
  words.reserve(command.args.size() + 1);
  words.push_back(command.program);
  words.insert(words.end(), command.args.begin(), command.args.end());
  for (auto& w : words) {
    if (!is_valid_utf8(w)) w = "\xEF\xBF\xBD";  // only ever compared with ASCII switches
  }
  const bool permissions_off = has_permission_bypass(words);

  // Has to follow the Command stage, which may replace the whole base environment, and precede
  // Launch, which may adjust the result.
  apply_session_env(command.env, req.id, plan.extra_env);
  (void)run_spawn_stage(SpawnStage::Launch, plan);  // failures are logged there

  auto child = master->spawn(command);
  if (!child) return failed(std::move(child).error());
  const auto pid = static_cast<uint32_t>(child->pid());
  register_session_pid(pid, req.id);

  auto session = std::make_unique<PtySession>(req.id, std::move(*master));
  session->pid = pid;
  session->cwd = command.cwd;
  // The child must be in the session before the first abandon, because teardown can only kill what
  // the session holds.
  session->child.emplace(std::move(*child));
  session->parse_jsonl = req.parse_jsonl;
  session->permissions_off = permissions_off;
  // From here a failure drops `session`, whose teardown kills the child it
  // started and removes its pid mapping; the other entries go too.
  auto abandon = [&](Error e) -> Result<std::unique_ptr<PtySession>> {
    // Teardown comes before the announcement, so subscribers hear of the failure when the pid
    // mapping is already gone.
    session.reset();
    return failed(std::move(e));
  };

  auto writer = session->master.take_writer();
  if (!writer) return abandon(std::move(writer).error());
  session->input = TerminalInput::create(std::move(*writer));
  auto reader = session->master.clone_reader();
  if (!reader) return abandon(std::move(reader).error());
  // Must be set before the thread starts, since the reader calls feed and finish on it without a
  // null check.
  session->test = make_output_observer(req.id);

  ReaderShares shares{
      .app = req.app,
      .id = req.id,
      .reader = std::move(*reader),
      .stopped = session->stopped,
      .input = session->input,
      .replay = session->replay,
      .test = session->test,
      .output = session->output,
      .alive = session->alive,
      .parse_jsonl = req.parse_jsonl,
      .kill_on_agent_end = req.kill_on_agent_end ? KillOnAgentEnd::Yes : KillOnAgentEnd::No,
  };
  // The lambda is mutable so that the shares can be moved out of it. The loop takes them by value
  // and has dropped them before the memory is given back. A thread that never started reports no
  // end, so abandon has to.
  if (!start_detached([shares = std::move(shares)]() mutable {
        session_reader_loop(std::move(shares));
        // The output's buffers were this thread's.
        give_back_freed_memory();
      }))
    return abandon(Error("failed to spawn thread"));
  return session;
}

}  // namespace qm::terminal
