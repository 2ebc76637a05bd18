#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

std::string dump_wire(const wjson& value) { return value.dump(-1, ' ', false, wjson::error_handler_t::replace); }

}  // namespace qm::plugins
