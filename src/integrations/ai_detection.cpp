#include "integrations/ai_detection.h"

#include "core/paths.h"
#include "core/strict_json.h"
#include "framework/json.h"

namespace qm::integrations {

std::optional<fw::json> find_embedded_json(std::string_view text, const std::function<bool(const fw::json&)>& accept) {
  for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    auto value = parse_json_strict<fw::json>(text.substr(at), {.max_depth = 128, .allow_trailing = true});
    if (value && accept(*value)) return std::move(*value);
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
