#pragma once
// The full JSON library for the units that build or read values. The class's
// members are compiled once (json.cpp); other units only refer to them.
#include <nlohmann/json.hpp>
#include <string>

#include "framework/json_fwd.h"

extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace qm::fw {

// Compact text of a value; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string dump_json(const json& value);

}  // namespace qm::fw
