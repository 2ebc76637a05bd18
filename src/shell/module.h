#pragma once
#include "framework/module.h"

namespace qm::shell {

// The application shell: launch requests, background mode, the window plug-ins
// (app, single instance, shell, navigation guard, dialogs) and the default capability.
fw::Module shell_module();

}  // namespace qm::shell
