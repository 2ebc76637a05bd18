#include "documents/provider_origins.h"

namespace qm::documents {

// The document server fills this when it adds the origin registry: nothing
// records origins yet, so there is nothing to forget.
void forget_provider_origins(std::string_view) {}

}  // namespace qm::documents
