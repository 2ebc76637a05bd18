#pragma once
#include "framework/module.h"

namespace qm::plugins {

// Desktop apps: discovery, the app list and app windows.
fw::Module apps_module();

}  // namespace qm::plugins
