#pragma once
// The one JSON type of answers, payloads and records, declared without the
// library's full header. Include "framework/json.h" where values are built or read.
#include <nlohmann/json_fwd.hpp>

namespace qm::fw {
using json = nlohmann::ordered_json;  // key order of answers and payloads is kept
}  // namespace qm::fw
