/*
 * Hooks the desktop app functions into the framework as one module: the commands the page can
 * call, and the callbacks that tie docked windows and app sessions to terminals and to the
 * program's life. The command handlers only unpack arguments and pass them on. Docked windows are
 * given back in two stages: the close request restores them and can report failures, and the
 * release callback later takes whatever is left without waiting for the registry.
 */
#include "plugins/apps/module.h"

#include "framework/args.h"
#include "framework/json.h"
#include "plugins/apps/app_commands.h"
#include "plugins/apps/app_mcp_session.h"
#include "plugins/apps/app_tools.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/docking.h"
#include "plugins/apps/docking_commands.h"
#include "plugins/apps/request_cancellation.h"
#include "plugins/gateway/neighbours.h"
#include "terminal/session_observers.h"

namespace qm::plugins {

namespace {
using fw::Arg;
using fw::Args;
using fw::CommandContext;
using K = fw::CommandKind;

constexpr std::string_view kMainOnly = "Only the main app window can manage file access.";

// Each of these is listed in a command's entry and used again in its handler to read the value, so
// both places must change together.
const Arg<std::string> kAppId{"appId"};
const Arg<std::string> kHwnd{"hwnd"};
const Arg<std::string> kDockId{"dockId"};
const Arg<double> kPaneX{"x"};
const Arg<double> kPaneY{"y"};
const Arg<double> kPaneWidth{"width"};
const Arg<double> kPaneHeight{"height"};
const Arg<bool> kPaneVisible{"visible"};
const Arg<bool> kPaneFocus{"focus"};

// Gives an entry the main-window restriction and the common refusal text; a command added to the
// list without this wrapper has neither.
fw::CommandEntry main_only(fw::CommandEntry entry) { return fw::main_window_only(std::move(entry), kMainOnly); }

std::vector<fw::CommandEntry> apps_module_commands() {
  return {
      main_only({"apps_list", K::Pooled, {}, [](CommandContext&, const Args&) { return apps_list(); }}),
      main_only({"app_window_open", K::Pooled, {kAppId},
                 [](CommandContext& ctx, const Args& a) { return app_window_open(ctx.app, a[kAppId]); }}),
      main_only({"app_window_dock", K::Pooled,
                 {kHwnd, kDockId, kPaneX, kPaneY, kPaneWidth, kPaneHeight, kPaneVisible, kPaneFocus},
                 [](CommandContext& ctx, const Args& a) {
                   // Designated initialisers must follow the order in which PaneRequest declares
                   // its fields. The handler blocks until the main thread has answered, so this
                   // command must not be given a kind that runs there.
                   return app_window_dock(ctx.app, {.hwnd = a[kHwnd],
                                                    .dock_id = a[kDockId],
                                                    .x = a[kPaneX],
                                                    .y = a[kPaneY],
                                                    .width = a[kPaneWidth],
                                                    .height = a[kPaneHeight],
                                                    .visible = a[kPaneVisible],
                                                    .focus = a[kPaneFocus]});
                 }}),
      main_only({"app_window_release", K::Pooled, {kHwnd, kDockId},
                 [](CommandContext&, const Args& a) { return app_window_release(a[kHwnd], a[kDockId]); }}),
      main_only({"app_window_prepare_close", K::Synchronous, {},
                 [](CommandContext&, const Args&) { return app_window_prepare_close(); }}),
      main_only({"app_window_cancel_close", K::Synchronous, {},
                 [](CommandContext&, const Args&) { return app_window_cancel_close(); }}),
  };
}
}  // namespace

fw::Module apps_module() {
  return {
      .name = "apps",
      .commands = apps_module_commands(),
      .on_start =
          [](const fw::StartInputs&) {
            // App MCP sessions end with their terminals.
            terminal::subscribe_session_ended(
                [](const std::string& id, terminal::SessionEndReason) { end_terminal_app_sessions(id); });
          },
      // Docked windows go back to their programs before the main window closes...
      .on_close_main_requested = [](const fw::App&) -> std::optional<std::string> {
        // The text lists the windows that could not be restored, one per line. With or without
        // failures the registry is now Closing, so docking stays refused until
        // app_window_cancel_close reopens it.
        if (auto closed = close_dock_registry(); !closed) return closed.error().message;
        return std::nullopt;
      },
      // ...and on every way out (crash and watchdog included), never waiting
      // for a docking call that hangs.
      .on_release =
          [](const fw::App&) {
            // When the close request has already emptied the registry, this finds no entries and
            // restores nothing. If another thread holds the registry lock, it logs that and goes
            // on.
            release_docked_windows();
            // The exit callback makes the same call, so ending the sessions has to tolerate a
            // second run.
            close_app_sessions();
          },
      .on_exit = [](const fw::App&) { close_app_sessions(); },
  };
}

}  // namespace qm::plugins
