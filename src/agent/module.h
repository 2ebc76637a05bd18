#pragma once
#include "framework/module.h"

namespace qm::agent {
// The built-in agent's provider settings and the connection test.
fw::Module agent_module();
}  // namespace qm::agent
