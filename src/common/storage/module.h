#pragma once
#include "framework/module.h"

namespace qm::storage {

// The database: migration checksum repair and the SQL plug-in the page uses.
fw::Module storage_module();

}  // namespace qm::storage
