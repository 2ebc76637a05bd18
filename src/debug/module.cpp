/*
 * Registers the diagnostics commands with the framework and starts the crash handler and the
 * watchdog at set-up. The commands are thin: they pass to the policy, performance, crash or
 * watchdog code and wrap the result as JSON. Heartbeat and pong write to the same watchdog state
 * that the watchdog thread reads, so they are what keeps it from seeing a hang.
 */
#include "debug/module.h"

#include <vector>

#include "core/fault.h"
#include "core/paths.h"
#include "debug/civil_time.h"
#include "debug/crash_handler.h"
#include "debug/data_policy.h"
#include "debug/diag_snapshot.h"
#include "debug/perf_stats.h"
#include "debug/watchdog.h"
#include "debug/watchdog_state.h"
#include "framework/desktop/desktop_host.h"
#include "framework/json.h"

namespace qm::debug {
namespace {
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

// Serves twice: it declares the heartbeat's argument with its reader, and it is the key that
// fetches the typed value from the arguments.
const fw::Arg<DiagSnapshot> kSnapshot{"snapshot", &read_diag_snapshot};

bool watchdog_wanted(const fw::App& app) {
  // With a desktop host the variable is not consulted, so it cannot switch the watchdog off there.
  if (fw::desktop_host(app)) return true;
  auto v = env_var("QUILLMERE_WATCHDOG");
  return v && *v == "1";
}

std::vector<fw::CommandEntry> commands() {
  return {
      {"exit_app", K::Synchronous, {},
       [](CommandContext& ctx, const Args&) -> Result<json> { exit_app(ctx.app); }},
      {"get_data_policy", K::Inline, {},
       [](CommandContext&, const Args&) -> Result<json> { return data_policy_json(get_data_policy()); }},
      {"get_perf_stats", K::Pooled, {},
       [](CommandContext&, const Args&) -> Result<json> { return perf_stats_json(read_perf_stats()); }},
      {"heartbeat", K::Synchronous, {kSnapshot},
       [](CommandContext&, const Args& args) -> Result<json> {
         // Stamped with this process's clock; the page's own timestamp inside the snapshot does
         // not decide the heartbeat's age.
         record_heartbeat(watchdog_state(), args[kSnapshot], unix_now());
         return json(nullptr);
       }},
      {"pong", K::Synchronous, {},
       [](CommandContext&, const Args&) -> Result<json> {
         record_pong(watchdog_state(), unix_now());
         return json(nullptr);
       }},
      {"test_panic", K::Synchronous, {},
       [](CommandContext& ctx, const Args&) -> Result<json> {
         // Never answers: its answer is kept unused for good, and the fault
         // takes the crash path (the hook runs inside fault) instead of
         // ending this command as a failed task.
         static auto* unanswered = new std::vector<fw::Answer>();  // the main thread's alone
         // Done before the fault: deferring takes the answer away from the normal return, so the
         // null below does not reach the page as a reply.
         unanswered->push_back(ctx.defer());
         try {
           fault(kTestPanicMessage);
         } catch (const TaskFault&) {
         }
         return json(nullptr);
       }},
  };
}
}  // namespace

fw::Module debug_module() {
  return {
      .name = "debug",
      .commands = commands(),
      .on_setup =
          [](const fw::App& app) -> Status {
            // start_watchdog raises a fault when it cannot start its threads, and the hook has to
            // be in place to report it.
            install_crash_handler(app);
            if (watchdog_wanted(app)) start_watchdog(app);
            return {};
          },
  };
}

}  // namespace qm::debug
