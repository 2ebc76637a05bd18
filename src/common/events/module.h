#pragma once
#include "framework/module.h"

namespace qm::events {

// Events between pages: the terminal coordination relay.
fw::Module events_module();

}  // namespace qm::events
