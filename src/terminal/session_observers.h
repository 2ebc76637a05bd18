#pragma once
// What other areas attach to terminal sessions, without this area knowing them:
//   - "session ended" subscribers, told once from the path that ends a terminal
//     (a kill, stop-all, a failed spawn, or its program ending by itself);
//   - spawn decorators, an ordered chain that shapes the command a terminal runs;
//   - first-spawn steps, run once before the first terminal of the process starts;
//   - an output observer factory (one observer per terminal, fed on its reader thread).
// Everything is registered under one lock at start-up. Once frozen, a further
// registration is a programming fault and is refused.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "platform/pty.h"

namespace qm::terminal {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

enum class SessionEndReason {
  Killed,       // pty_kill or the close path of one terminal
  StoppedAll,   // every terminal stopped (main window gone, quitting)
  SpawnFailed,  // the terminal never started, or was abandoned while starting
  Exited,       // its program ended by itself
};

using SessionEndedFn = std::function<void(const std::string& id, SessionEndReason reason)>;

// One terminal being started. Decorators read the request and shape the
// environment and the command.
struct SpawnPlan {
  fw::App app;
  std::string id;
  std::string shell;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  bool parse_jsonl = false;
  // The caller's extra variables (applied last). A JSON-lines terminal starts
  // with none: its environment comes from its decorators only.
  EnvPairs extra_env;
  // The command to run; the shell with its arguments and folder in our own
  // environment until a decorator changes it.
  PtyCommand command;
};

enum class SpawnStage {
  Environment,  // before the command: may set `extra_env`
  Command,      // may rewrite `command` (the program, its arguments, its base environment)
  Launch,       // after the terminal's variables were applied: last changes before the start
};

struct SpawnDecorator {
  std::string name;  // for the log when it fails
  SpawnStage stage;
  // A failure of an Environment or Command step fails the spawn with its text;
  // a failed Launch step is logged and the terminal starts without it.
  std::function<Status(SpawnPlan& plan)> apply;
};

// The observation of one terminal's output. Each call takes the observer's own lock.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual void feed(const fw::App& app, std::string_view bytes) = 0;
  // The reader has ended.
  virtual void finish(const fw::App& app) = 0;
  // What the observer has to show (pty_test_run), or nothing yet.
  virtual std::optional<fw::json> snapshot() = 0;
};

using OutputObserverFactory = std::function<std::shared_ptr<OutputObserver>(const std::string& id)>;

// ---- registration (start-up) ----
void subscribe_session_ended(SessionEndedFn fn);
void add_spawn_decorator(SpawnDecorator decorator);
void add_first_spawn_step(std::function<void()> step);
void set_output_observer_factory(OutputObserverFactory factory);
// Ends registration for the life of the process.
void freeze_session_observers();

// ---- use (this area) ----
void publish_session_ended(const std::string& id, SessionEndReason reason);
// Runs the decorators stage by stage, each stage in registration order.
Status run_spawn_stage(SpawnStage stage, SpawnPlan& plan);
// Once per process; a later caller waits until the first has finished.
void run_first_spawn_steps();
// A new observer; one that sees nothing when no factory is set.
std::shared_ptr<OutputObserver> make_output_observer(const std::string& id);

}  // namespace qm::terminal
