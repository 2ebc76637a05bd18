#include "plugins/apps/module.h"

#include "framework/json.h"
#include "plugins/apps/app_commands.h"
#include "plugins/apps/app_tools.h"
#include "plugins/apps/discovery.h"
#include "plugins/local_app_status.h"

namespace qm::plugins {

fw::Module apps_module() {
  return {
      .name = "apps",
      .commands = app_commands(),
      .on_start =
          [](const fw::StartInputs&) {
            set_local_app_status([](const std::string& id) {
              fw::json value = catalogue_app_status(id);
              LocalAppStatus status;
              status.installed = value["installed"].get<bool>();
              status.can_edit = value["canEdit"].get<bool>();
              status.connected = value["connected"].get<bool>();
              if (value["driver"].is_string()) status.driver = value["driver"].get<std::string>();
              status.message = value["message"].get<std::string>();
              return status;
            });
            wire_app_tools_into_gateway();
          },
  };
}

}  // namespace qm::plugins
