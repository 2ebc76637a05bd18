#pragma once
// The plug-ins page: its state, connecting the agents, and the external MCP
// clients the user registers.
#include "framework/module.h"

namespace qm::plugin_registry {

fw::Module plugin_registry_module();

}  // namespace qm::plugin_registry
