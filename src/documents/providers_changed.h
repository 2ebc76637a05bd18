#pragma once
// "document-providers-changed" (null payload) goes to every web view of the
// application, the main window and the detached document windows alike, so
// each reloads its provider list. A failure to emit is ignored.
#include "framework/app.h"

namespace qm::documents {

void announce_providers_changed(const fw::App& app);

}  // namespace qm::documents
