#pragma once
// Starting one terminal: opens a terminal 2000 columns wide and 24 rows high,
// has the command shaped by the spawn decorators, gives the child its
// environment, starts it, records its process id and starts the reader thread.
// The first spawn of a process run also runs the first-spawn steps, once. A
// spawn that fails tells the "session ended" subscribers.
//
// Environment, each later setting replacing an earlier one: the command's base
// environment; the pass-through variables from our own environment (PATH as
// the terminal PATH); TERM, TERM_PROGRAM and QUILLMERE_TERMINAL; the caller's pairs.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "terminal/pty_session.h"
#include "terminal/session_observers.h"

namespace qm::terminal {

inline constexpr PtySize kInitialPtySize{.rows = 24, .cols = 2000};

inline constexpr std::array<std::string_view, 20> kPassThroughEnv = {
    "PATH",     "SystemRoot", "USERPROFILE", "HOME",       "TERM",      "TEMP",
    "TMP",      "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMDATA", "COMPUTERNAME", "USERNAME",
    "PATHEXT",  "COMSPEC",    "DRIVERDATA",  "HOMEDRIVE",  "HOMEPATH",  "ALLUSERSPROFILE",
    "OS",       "PROCESSOR_ARCHITECTURE"};

struct SpawnRequest {
  std::string id;
  std::string shell;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  EnvPairs env;
  fw::App app;
  bool parse_jsonl = false;
  bool kill_on_agent_end = false;
};

// The new session, with its reader already running; or the failure's text.
Result<std::unique_ptr<PtySession>> spawn_session(SpawnRequest request);

// Applies the pass-through, fixed and caller variables to the command's environment.
void apply_session_env(Environment& env, const std::string& id, const EnvPairs& caller);


}  // namespace qm::terminal
