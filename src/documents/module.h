#pragma once
#include "framework/module.h"

namespace qm::documents {

// Documents: the document providers (installed and built-in) with their
// manifest, approval and installation, and files from provider templates.
fw::Module documents_module();

}  // namespace qm::documents
