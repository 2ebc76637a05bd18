/*
 * Tests provider settings by requesting base URL plus "/models" and reports the outcome as JSON.
 * Failures are returned as answers with ok false, not as errors. The input is validated first,
 * then a key is picked from the typed one, the saved one or the environment, and the request is
 * sent only after the check against sending a key in clear. A successful reply whose body cannot
 * be read still counts as connected, just without model names.
 */
#include "agent/connection_test.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/endpoint_rules.h"
#include "agent/http_client.h"
#include "agent/provider_config.h"
#include "agent/provider_key.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "core/url.h"
#include "core/strict_json.h"
#include "framework/json.h"

namespace qm::agent {
using fw::sorted_json;

namespace {

constexpr size_t kMaxModels = 300;

// Failure answers omit the last argument and so carry an empty "models" array, which keeps the
// shape the same for the page.
fw::json answer(bool ok, const std::string& message, std::vector<std::string> models = {}) {
  fw::json out = fw::json::object();
  out["ok"] = ok;
  out["message"] = message;
  out["models"] = models;
  return out;
}

// The model names of a /models answer: "data", else "models"; "id", else "name".
std::vector<std::string> model_names(const std::string& body) {
  std::vector<std::string> names;
  auto read = parse_json_strict<sorted_json>(body, {.max_depth = 128, .keep_last_duplicate = true});
  if (!read || !read->is_object()) return names;
  const sorted_json value = std::move(*read);
  const sorted_json* list = nullptr;
  // A "data" member that is not an array does not block the fallback:
  // {"data":null,"models":[{"name":"a"}]} gives "a". list points into value, so value must outlive
  // the loop.
  if (auto d = value.find("data"); d != value.end() && d->is_array()) list = &*d;
  else if (auto m = value.find("models"); m != value.end() && m->is_array()) list = &*m;
  if (!list) return names;
  for (const auto& item : *list) {
    // The cap applies in reply order, before sorting: of 350 usable entries the first 300 are
    // kept, and those are then sorted.
    if (names.size() == kMaxModels) break;
    if (!item.is_object()) continue;
    if (auto id = item.find("id"); id != item.end() && id->is_string()) names.push_back(id->get<std::string>());
    else if (auto name = item.find("name"); name != item.end() && name->is_string())
      names.push_back(name->get<std::string>());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

fw::json test_agent_connection(const ConnectionTestInput& input) {
  auto base = validate_base_url(input.base_url);
  if (!base) return answer(false, base.error().message);
  const std::string& b = *base;
  if (b.starts_with("ws://") || b.starts_with("wss://"))
    return answer(false, "WebSocket endpoints cannot be tested with the HTTP /models check.");
  std::string k(trim_unicode_white_space(input.api_key_env));
  if (!is_valid_key_variable(k)) return answer(false, kKeyVariableSentence);

  auto config = read_agent_config();
  if (!config) return answer(false, config.error().message);

  // A missing member and one that is not a string both count as not saved.
  auto saved_text = [&](const char* name) -> std::optional<std::string> {
    auto it = config->find(name);
    if (it == config->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> saved_key;
  {
    auto saved_base = saved_text("baseUrl");
    auto saved_env = saved_text("apiKeyEnv");
    auto saved_provider = saved_text("provider");
    // Either both sides name the same provider or neither names one. A saved "openai" agrees with
    // " openai " from the input, but not with an absent provider.
    bool providers_agree =
        saved_provider ? input.provider && std::string(trim_unicode_white_space(*input.provider)) == *saved_provider
                       : !input.provider.has_value();
    bool same_target = saved_base && trim_ascii_end(*saved_base, "/") == b && saved_env &&
                       std::string(trim_unicode_white_space(*saved_env)) == k && input.use_saved != false &&
                       providers_agree;
    if (same_target) {
      auto read = read_provider_key(*config);
      // A saved key that cannot be read ends the test instead of falling through to the
      // environment.
      if (!read) return answer(false, read.error().message);
      saved_key = *read;
    }
  }

  // The environment is read only for the saved key variable or a name that
  // says it holds an API key: the page names both variable and host.
  std::string saved_variable = saved_text("apiKeyEnv").value_or("");
  if (saved_variable.empty()) saved_variable = kDefaultKeyVariable;
  // With "MY_KEY" saved, "MY_KEY" and "OPENAI_API_KEY" may be read from the environment, but
  // "HOME" may not.
  const bool env_allowed = k == saved_variable || k.ends_with("_API_KEY");

  std::optional<std::string> key;
  // A typed key wins over the others; a blank one counts as not typed and lets the next source
  // apply.
  if (input.api_key && !trim_unicode_white_space(*input.api_key).empty()) key = *input.api_key;
  else if (saved_key) key = *saved_key;
  else if (env_allowed) {
    if (const char* v = std::getenv(k.c_str()); v && *v && is_valid_utf8(v)) key = std::string(v);
  }
  if (key) {
    // White space around a pasted key, such as a line feed, must not reach the header. A key that
    // is nothing else becomes no key at all.
    std::string trimmed(trim_unicode_white_space(*key));
    key = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }

  const std::string url = b + "/models";
  auto settings = build_http_agent(url);
  if (!settings) return answer(false, settings.error().message);
  if (key && secret_would_travel_in_clear(url, *settings)) return answer(false, kKeyUnencryptedSentence);
  settings->total_timeout = std::chrono::seconds(10);
  // As the clear-text check covered this address only, the key must not travel on to a redirect
  // target.
  settings->max_redirects = 0;

  HttpRequest request{.method = "GET", .url = url};
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  auto response = http_send(*settings, std::move(request));
  if (!response) {
    // The log gets the error's detail, while the page gets only its text().
    log_line("agent", "connection test to " + url + " failed: " + response.error().detail);
    return answer(false, "Could not reach the provider: " + response.error().text());
  }
  long status = response->status;
  // With no key sent, the same status means that one is missing, not that one was refused.
  if (status == 401 || status == 403)
    return answer(false, key ? "The provider rejected the API key." : "This provider needs an API key.");
  if (status == 404) return answer(false, "No /models endpoint at this base URL \u2014 check it (most end in /v1).");
  if (status >= 400) return answer(false, "The provider answered HTTP " + std::to_string(status) + ".");
  // A body over the cap is not parsed, but the provider did answer, so the test still succeeds.
  auto names = response->body_over_cap ? std::vector<std::string>() : model_names(response->body);
  std::string message =
      names.empty() ? std::string("Connected.") : "Connected \u00b7 " + std::to_string(names.size()) + " models";
  // names is moved only here, after the message has taken its size.
  return answer(true, message, std::move(names));
}

}  // namespace qm::agent
