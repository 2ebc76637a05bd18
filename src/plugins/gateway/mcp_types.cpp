/*
 * Turns JSON values into wire text and finds object members without throwing on values of another
 * kind.
 */
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {
using fw::sorted_json;

std::string dump_wire(const sorted_json& value) {
  return value.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
}

const sorted_json* object_member(const sorted_json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // Points into `value`, so it must not outlive it.
  return it == value.end() ? nullptr : &*it;
}

}  // namespace qm::plugins
