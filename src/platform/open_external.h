#pragma once
// Opening a file or an address with the user's default program: `xdg-open`
// with the target as its one argument, started directly (never through a
// shell, so no text of the target is ever interpreted).
#include <functional>
#include <string>

#include "core/result.h"

namespace qm::platform {

// Called once xdg-open has ended: success for exit status 0, else the failure
// ("xdg-open exited with status 4"). Runs on a reaper thread of its own.
using OpenFinished = std::function<void(Status)>;

// Starts `xdg-open <target>` (found on PATH) with standard input from
// /dev/null, default signal handling and only descriptors 0-2. Answers once it
// was started; a failure to start it is the system's own text. The child is
// reaped on a detached thread, which then calls `finished` (when given).
Status open_with_default_program(const std::string& target, OpenFinished finished = {});

}  // namespace qm::platform
