#pragma once
#include "framework/module.h"

namespace qm::sessions {

// Session reports and resume: shapes every terminal's command (the report
// variable, continuing an earlier agent session) and lets go of a terminal's
// claims when the terminal ends. No commands of its own.
fw::Module sessions_module();

}  // namespace qm::sessions
