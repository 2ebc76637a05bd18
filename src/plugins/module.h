#pragma once
#include <memory>
#include <string>

#include "core/result.h"
#include "framework/module.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugins {

// Plug-ins: the gateway agents reach through the bridge, the views and the
// switching on and off, whose sessions send the tokens `sign_ins` holds.
fw::Module plugins_module(std::shared_ptr<SignInStore> sign_ins);
// Documents are served through the gateway, which they start for their origins:
// the process's gateway (started now if it is not running) and its URL.
Result<std::string> start_gateway_for_documents(const fw::App& app);

}  // namespace qm::plugins
