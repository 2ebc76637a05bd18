#include "plugins/apps/module.h"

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
std::vector<fw::CommandEntry> apps_module_commands() {
  auto commands = app_commands();
  for (auto& entry : docking_commands()) commands.push_back(std::move(entry));
  return commands;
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
            // The agents' app tools count docked windows as the app's own.
            set_docked_window_check([](uint64_t w) { return is_docked_window(static_cast<WindowHandle>(w)); });
          },
      // Docked windows go back to their programs before the main window closes...
      .on_close_main_requested = [](const fw::App&) -> std::optional<std::string> {
        if (auto closed = close_dock_registry(); !closed) return closed.error().message;
        return std::nullopt;
      },
      // ...and on every way out (crash and watchdog included), never waiting
      // for a docking call that hangs.
      .on_release =
          [](const fw::App&) {
            release_docked_windows();
            close_app_sessions();
          },
      .on_exit = [](const fw::App&) { close_app_sessions(); },
  };
}

}  // namespace qm::plugins
