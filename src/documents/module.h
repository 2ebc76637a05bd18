#pragma once
#include "documents/document_origins.h"
#include "framework/module.h"

namespace qm::documents {

// Documents: the document providers (installed and built-in) with their
// manifest, approval and installation, and files from provider templates.
// Document views are served through the plug-in gateway, which `start_gateway` starts.
fw::Module documents_module(GatewayStarter start_gateway);

}  // namespace qm::documents
