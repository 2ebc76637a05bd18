#pragma once
// The documents area's application handle: a write-once slot that the set-up
// step fills. Open, operation and template requests answer "Quillmere is still
// starting." until then.
#include <optional>

#include "framework/app.h"

namespace qm::documents {

// Keeps a clone of the first handle given; later calls change nothing.
void set_documents_app_handle(const fw::App& app);

// The handle, or nothing before set-up. Read without a lock.
std::optional<fw::App> documents_app_handle();

inline constexpr const char* kStillStarting = "Quillmere is still starting.";

}  // namespace qm::documents
