#include "plugins/module.h"

#include "plugins/gateway/agent_recognition.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/views/view_commands.h"
#include "terminal/session_observers.h"

namespace qm::plugins {

fw::Module plugins_module() {
  return {
      .name = "plugins",
      .commands = plugin_view_commands(),
      .on_start =
          [](const fw::StartInputs&) {
            install_plugin_paths();
            terminal::set_agent_recogniser(
                [](std::string_view name, std::string_view exe, const std::vector<std::string>& cmdline) {
                  return identify_agent_cli(name, exe, cmdline);
                });
          },
      .gateway_url = []() -> std::optional<std::string> {
        if (auto gateway = current_gateway()) return gateway->url;
        return std::nullopt;
      },
  };
}

}  // namespace qm::plugins
