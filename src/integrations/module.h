#pragma once
#include "framework/module.h"

namespace qm::integrations {
// Agent CLIs: the installed agents, the home folder, the AI setup state and
// the AI services; registers the agent-CLI steps of the terminal launcher.
fw::Module integrations_module();
}  // namespace qm::integrations
