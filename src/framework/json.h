#pragma once
// The full JSON library for the units that build or read values. The class's
// members are compiled once (json.cpp); other units only refer to them.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/json_fwd.h"

extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace qm::fw {

// Compact text of a value; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string dump_json(const json& value);

// Appends the text as a JSON string, the bytes dump_json writes for it. Invalid
// UTF-8 becomes U+FFFD as to_lossy_utf8 makes it (dump_json never sees any then).
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm::fw
