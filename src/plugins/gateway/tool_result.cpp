/*
 * Both outcomes of a built-in tool pass through one builder, so the text block and
 * structuredContent carry the same value and the caller's choice shows only in isError.
 */
#include "plugins/gateway/tool_result.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {
sorted_json shaped(sorted_json structured, bool is_error) {
  // Must be serialized before structured is moved into the result below.
  std::string text = dump_wire(structured);
  return {{"content", sorted_json::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"structuredContent", std::move(structured)},
          {"isError", is_error}};
}
}  // namespace

sorted_json tool_error_result(const sorted_json& success) { return shaped(success, false); }

sorted_json tool_error_result(const FileAccessError& failure) {
  return shaped({{"code", failure.code}, {"message", failure.message}}, true);
}

}  // namespace qm::plugins
