#pragma once
// The program's two JSON types, declared without the library's full header.
// Include "framework/json.h" where ordered values are built or read.
#include <nlohmann/json_fwd.hpp>

namespace qm::fw {
// Answers, payloads and records: members keep the order they were put in.
using json = nlohmann::ordered_json;
// Members in byte order of their names: files and wire bodies written that way,
// and documents whose members are visited in that order.
using sorted_json = nlohmann::json;
}  // namespace qm::fw
