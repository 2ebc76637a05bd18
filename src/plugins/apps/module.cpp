#include "plugins/apps/module.h"

#include "plugins/apps/app_commands.h"

namespace qm::plugins {

fw::Module apps_module() {
  return {
      .name = "apps",
      .commands = app_commands(),
  };
}

}  // namespace qm::plugins
