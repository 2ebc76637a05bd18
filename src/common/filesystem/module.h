#pragma once
#include "framework/module.h"

namespace qm::files {

// The file tree's commands: listing, reading, saving, testing, and the tree
// operations (create, rename, copy, delete, reveal, open).
fw::Module files_module();

}  // namespace qm::files
