#pragma once
#include <vector>

#include "framework/command.h"

namespace qm::plugins {

// apps_list, app_window_open.
std::vector<fw::CommandEntry> app_commands();

}  // namespace qm::plugins
