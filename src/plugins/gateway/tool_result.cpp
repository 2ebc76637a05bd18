#include "plugins/gateway/tool_result.h"

namespace qm::plugins {
namespace {
wjson shaped(wjson structured, bool is_error) {
  std::string text = dump_wire(structured);
  return {{"content", wjson::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"structuredContent", std::move(structured)},
          {"isError", is_error}};
}
}  // namespace

wjson tool_error_result(const wjson& success) { return shaped(success, false); }

wjson tool_error_result(const FileAccessError& failure) {
  return shaped({{"code", failure.code}, {"message", failure.message}}, true);
}

}  // namespace qm::plugins
