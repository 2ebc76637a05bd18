#pragma once
#include "framework/module.h"

namespace qm::agent_config {

// What the program writes into agent CLIs' own folders: the session hooks,
// plug-ins and the Claude status-line relay, installed once per process before
// the first terminal starts (unless the user removed them), and the page's
// commands that remove and restore them.
fw::Module agent_config_module();

}  // namespace qm::agent_config
