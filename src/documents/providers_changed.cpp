/*
 * Wraps one event emission, so callers need not know its name or payload.
 */
#include "documents/providers_changed.h"

#include "common/events/emit.h"
#include "framework/json.h"

namespace qm::documents {

void announce_providers_changed(const fw::App& app) {
  events::emit_safe(app, "document-providers-changed", fw::json(nullptr));
}

}  // namespace qm::documents
