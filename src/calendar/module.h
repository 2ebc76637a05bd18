#pragma once
#include "framework/module.h"

namespace qm::calendar {

// Scheduled tasks: the calendar's commands and the scheduler started at set-up.
fw::Module calendar_module();

}  // namespace qm::calendar
