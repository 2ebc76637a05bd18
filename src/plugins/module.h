#pragma once
#include "framework/module.h"

namespace qm::plugins {

// Plug-ins: the gateway agents reach through the bridge, and the recognition of
// agent programs that terminals use too.
fw::Module plugins_module();

}  // namespace qm::plugins
