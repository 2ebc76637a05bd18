#pragma once
#include "framework/module.h"

namespace qm::terminal {

// Terminal sessions: the pty_* commands, shells and launch profiles; saving
// and stopping the terminals when the program closes.
fw::Module terminal_module();

}  // namespace qm::terminal
