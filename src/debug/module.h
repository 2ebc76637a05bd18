#pragma once
#include "framework/module.h"

namespace qm::debug {

// Diagnostics: the data policy.
fw::Module debug_module();

}  // namespace qm::debug
