#pragma once
#include <string>

#include "core/result.h"
#include "framework/module.h"

namespace qm::plugins {

// Plug-ins: the gateway agents reach through the bridge, and the recognition of
// agent programs that terminals use too.
fw::Module plugins_module();
// Documents are served through the gateway, which they start for their origins:
// the process's gateway (started now if it is not running) and its URL.
Result<std::string> start_gateway_for_documents(const fw::App& app);

}  // namespace qm::plugins
