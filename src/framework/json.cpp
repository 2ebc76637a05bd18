#include "framework/json.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace qm::fw {

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace qm::fw
