#pragma once
// The plug-ins page state that several commands answer. This builds it from
// what exists today (the settings store, the gateway's discovered clients,
// the bridge runtime); the catalogue, the agents' rows and the registered
// clients come with their own areas and are empty lists until then.
#include <filesystem>
#include <optional>
#include <string>

#include "framework/json_fwd.h"

namespace qm::plugins {

// Never fails: what cannot be read contributes its default.
fw::json build_plugins_state(const std::filesystem::path& data_dir, const std::optional<std::string>& error);

}  // namespace qm::plugins
