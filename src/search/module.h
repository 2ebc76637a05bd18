#pragma once
#include "framework/module.h"

namespace qm::search {

// The file index and the content search: fs_refresh_search_index,
// fs_search_files and fs_search_cancel; the index follows the file commands' changes.
fw::Module search_module();

}  // namespace qm::search
