#pragma once
// The plug-in paths as one piece of the plug-ins module: the page's three view
// commands, and the start step that hands the gateway its catalogue, upstream
// sessions and views and lets ended terminals take their views and canvas
// checkpoints with them.
#include <vector>

#include "framework/command.h"

namespace qm::plugins {

std::vector<fw::CommandEntry> plugin_view_commands();
void install_plugin_paths();

}  // namespace qm::plugins
