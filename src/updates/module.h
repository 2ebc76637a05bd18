#pragma once
#include "framework/module.h"

namespace qm::updates {

// The updater: its commands, and starting a ready, verified update at exit.
fw::Module updates_module();

}  // namespace qm::updates
