/*
 * Connects the updater to the framework: three commands forward to updater functions, the exit
 * hook takes the ready update out of its slot and tries to install it, and is_update_ready is
 * handed over as the exit_after_main_closed test.
 */
#include "updates/module.h"

#include "framework/json.h"
#include "updates/updater.h"

namespace qm::updates {

fw::Module updates_module() {
  using K = fw::CommandKind;
  using fw::Args;
  using fw::CommandContext;
  return {
      .name = "updates",
      .commands =
          {
              {"update_check", K::Pooled, {}, [](CommandContext&, const Args&) { return update_check(); }},
              {"update_install", K::Pooled, {}, [](CommandContext&, const Args&) { return update_install(); }},
              {"update_restart", K::Synchronous, {},
               [](CommandContext& ctx, const Args&) { return update_restart(ctx.app); }},
          },
      .on_exit = [](const fw::App&) { install_ready_update(""); },
      .exit_after_main_closed = is_update_ready,
  };
}

}  // namespace qm::updates
