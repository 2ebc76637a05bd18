#include "integrations/ai_detection.h"

#include <algorithm>

#include "core/paths.h"
#include "core/strict_json.h"
#include "framework/json.h"

namespace qm::integrations {

std::optional<fw::json> find_embedded_json(std::string_view text, const std::function<bool(const fw::json&)>& accept) {
  // Every "{" starts a parse that may read far before it fails: output made
  // of many such starts would cost the square of its length. The bytes read
  // by failed parses are bounded by a multiple of the text's length instead;
  // nesting (limited to 128) bounds what successful ones read.
  const size_t budget = kEmbeddedJsonScanFactor * text.size() + 4096;
  size_t spent = 0;
  for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    // A JSON object goes on with a key or ends: anything else is no start.
    size_t next = text.find_first_not_of(" \t\r\n", at + 1);
    if (next == std::string_view::npos) break;
    if (text[next] != '"' && text[next] != '}') continue;
    auto value = parse_json_strict<fw::json>(text.substr(at), {.max_depth = 128, .allow_trailing = true});
    if (value) {
      if (accept(*value)) return std::move(*value);
      continue;
    }
    spent += std::max<size_t>(value.error().position, 1);
    if (spent > budget) break;
  }
  return std::nullopt;
}

std::optional<fw::json> find_login_json(std::string_view text) {
  return find_embedded_json(text, [](const fw::json& v) { return v.is_object() && v.contains("loggedIn"); });
}

bool claude_uses_subscription(const fw::json& status) {
  if (!status.is_object()) return false;
  auto it = status.find("authMethod");
  if (it == status.end() || !it->is_string()) return false;
  const std::string& method = it->get_ref<const std::string&>();
  if (method == "claude.ai") return true;
  if (method != "oauth_token") return false;
  auto has_value = [](const char* name) {
    auto v = env_var(name);
    return v && !v->empty();
  };
  return !has_value("ANTHROPIC_AUTH_TOKEN") && !has_value("ANTHROPIC_BASE_URL");
}

}  // namespace qm::integrations
