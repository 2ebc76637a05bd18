#include "plugins/module.h"

#include "plugins/file_access/file_commands.h"
#include "plugins/gateway/agent_recognition.h"
#include "plugins/gateway/plugin_gateway.h"
#include "terminal/session_observers.h"

namespace qm::plugins {

fw::Module plugins_module() {
  return {
      .name = "plugins",
      .commands = file_access_commands(),
      .on_start =
          [](const fw::StartInputs&) {
            wire_file_access_into_gateway();
            terminal::set_agent_recogniser(
                [](std::string_view name, std::string_view exe, const std::vector<std::string>& cmdline) {
                  return identify_agent_cli(name, exe, cmdline);
                });
          },
      .on_setup =
          [](const fw::App& app) -> Status {
            start_plugins_startup_thread(app);
            return {};
          },
      .gateway_url = []() -> std::optional<std::string> {
        if (auto gateway = current_gateway()) return gateway->url;
        return std::nullopt;
      },
  };
}

}  // namespace qm::plugins
