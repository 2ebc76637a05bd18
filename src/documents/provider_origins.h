#pragma once
// The document origins of providers. The origin registry belongs to the
// document server; until it lands, a removed provider has no origins to forget.
#include <string_view>

namespace qm::documents {

// Forgets every origin of the provider (called after its removal succeeded).
void forget_provider_origins(std::string_view provider_id);

}  // namespace qm::documents
