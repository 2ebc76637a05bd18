#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

std::string dump_wire(const wjson& value) { return value.dump(-1, ' ', false, wjson::error_handler_t::replace); }

const wjson* object_member(const wjson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace qm::plugins
