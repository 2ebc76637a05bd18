/*
 * Assembles the shell's commands, plug-ins, capability and start-up hooks into one fw::Module. The
 * commands are thin adapters that call shell functions and wrap their answers as JSON. The
 * launcher folder is reached from two sides, the warm-up thread begun in setup and the source
 * given to terminals, and both rely on the single lookup kept by find_cli_bin_dir.
 */
#include "shell/module.h"

#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "framework/desktop/app_plugin.h"
#include "framework/desktop/dialog_plugin.h"
#include "framework/desktop/shell_plugin.h"
#include "framework/json.h"
#include "platform/quit_signals.h"
#include "shell/background_mode.h"
#include "shell/cli/cli_bin_dir.h"
#include "shell/launch_requests.h"
#include "shell/navigation_guard.h"
#include "shell/second_launch.h"
#include "shell/window_icon.h"
#include "terminal/launch_args.h"

namespace qm::shell {
namespace {

using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

// Commands with nothing to report answer null, and a failure of enter_background_mode becomes the
// command's own error. app_take_launch_requests empties the queue as it answers, so a second call
// gets [] unless new requests have arrived.
std::vector<fw::CommandEntry> commands() {
  return {
      {"app_background_enter", K::Synchronous, {},
       [](CommandContext& ctx, const Args&) -> Result<json> {
         TRY_STATUS(enter_background_mode(ctx.app, ctx.window));
         return json(nullptr);
       }},
      {"app_background_quit_started", K::Synchronous, {},
       [](CommandContext&, const Args&) -> Result<json> {
         app_background_quit_started();
         return json(nullptr);
       }},
      {"app_take_launch_requests", K::Inline, {},
       [](CommandContext&, const Args&) -> Result<json> {
         json out = json::array();
         for (const auto& r : take_launch_requests()) out.push_back(launch_request_json(r));
         return out;
       }},
      {"is_debug", K::Inline, {}, [](CommandContext&, const Args&) -> Result<json> { return json(false); }},
  };
}

// Keep shell_plugin ahead of navigation_guard_plugin: the guard opens outside addresses through
// the shell facility and can only log a failure when it is absent.
std::vector<fw::Plugin> plugins(const fw::StartInputs& inputs) {
  std::vector<fw::Plugin> out;
  out.push_back(fw::app_plugin());
  if (auto p = make_single_instance_plugin(inputs.args, show_main_window)) out.push_back(std::move(*p));
  out.push_back(fw::shell_plugin());
  out.push_back(navigation_guard_plugin());
  out.push_back(fw::dialog_plugin());
  return out;
}

// A warm-up thread that cannot start fails the whole setup; one that starts is not waited for. The
// signal handler holds its own copy of the app because it runs after this function has returned.
Status setup(const fw::App& app) {
  if (auto started = start_detached(warm_cli_bin_dir); !started)
    return fail("failed to spawn thread: " + started.error().message);
  for (const auto& label : app.window_labels()) apply_window_icon(app, label);
  // A signal to quit (caught since start-up) takes the normal quit path.
  platform::on_quit_signals([app](int signal) { quit_for_signal(app, signal); });
  return {};
}

}  // namespace

fw::Module shell_module() {
  return {
      .name = "shell",
      .commands = commands(),
      .plugins = plugins,
      .capabilities = {{.identifier = "default",
                        .windows = {std::begin(fw::kAppWindowPatterns), std::end(fw::kAppWindowPatterns)},
                        .permissions = {"core:default", "dialog:allow-message", "dialog:allow-open",
                                        "dialog:allow-save"}}},
      // Terminals find the launcher folder for their PATH (asked on each use).
      .on_start =
          [](const fw::StartInputs&) {
            // A terminal that asks before the warm-up has finished waits for that same lookup. No
            // launcher beside the program gives nullopt, not an error.
            terminal::set_launcher_folder_source([]() -> std::optional<std::string> {
              auto dir = find_cli_bin_dir();
              if (!dir) return std::nullopt;
              return dir->string();
            });
          },
      .on_setup = setup,
  };
}

}  // namespace qm::shell
