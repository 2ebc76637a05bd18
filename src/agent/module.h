#pragma once
#include "framework/module.h"

namespace qm::agent {
// The built-in agent's provider settings, the connection test, its runner,
// launch environment and back ends, and commit messages.
fw::Module agent_module();
}  // namespace qm::agent
