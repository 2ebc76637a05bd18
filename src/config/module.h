#pragma once
#include "framework/module.h"

namespace qm::config {

// The settings file: config_read and config_write; its schema and change watcher from set-up on.
fw::Module config_module();

}  // namespace qm::config
