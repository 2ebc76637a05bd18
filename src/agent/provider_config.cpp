/*
 * Keeps the agent's provider settings in a JSON file under the home directory, with the API key
 * held in the credential store and a reference to it in the file. Reads take the lock, load the
 * file and then build either a view for display or the resolved values for a launch. Saving checks
 * its input first, then loads, edits and writes under one lock. Credentials are stored before the
 * file that refers to them is written, and old ones deleted only afterwards, so a failed write
 * leaves the previous settings usable.
 */
#include "agent/provider_config.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/endpoint_rules.h"
#include "agent/provider_key.h"
#include "core/atomic_file.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "framework/args.h"
#include "core/strict_json.h"
#include "framework/json.h"
#include "platform/outside_file.h"

namespace qm::agent {
using fw::sorted_json;

namespace {

// Every read, legacy move and save of the file holds it. Never destroyed:
// commands may still run while the process ends.
Guarded<int>& agent_config_lock() {
  static auto* lock = new Guarded<int>();
  return *lock;
}

// load_agent_config and write_agent_config do not lock for themselves, so a caller must hold this
// lock across both. Failing to get it becomes the kConfigBusy error.
Result<Guarded<int>::Lock> take_lock() {
  auto lock = agent_config_lock().lock();
  if (!lock) return fail(kConfigBusy);
  return std::move(*lock);
}

// A member of the wrong type counts as missing: a numeric "model" gives the fallback, not an
// exception.
std::string string_member(const sorted_json& config, const char* name, std::string fallback = {}) {
  auto it = config.find(name);
  return it != config.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string key_variable_of(const sorted_json& config) {
  std::string v = string_member(config, "apiKeyEnv");
  return v.empty() ? kDefaultKeyVariable : v;
}

// An environment variable that is set and valid UTF-8 (possibly empty).
std::optional<std::string> env_text(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// False also proves that the member exists and is a string, which resolve_agent_provider relies on
// when it calls get<std::string>() without a check.
bool blank(const sorted_json& config, const char* name) {
  auto it = config.find(name);
  return it == config.end() || !it->is_string() || trim_unicode_white_space(it->get<std::string>()).empty();
}

Status write_agent_config(const sorted_json& config) {
  auto path = agent_config_path();
  auto dir = path.parent_path();
  if (dir.empty()) return fail("Missing config directory");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_sentence(ec.value()));
  std::string text;
  // dump throws on a string that is not valid UTF-8; catching it here turns that into an ordinary
  // failure before the file is touched.
  try {
    text = config.dump(2) + "\n";
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The text goes through a temporary file, so a reader does not see half of it. Mode 0600 gives
  // access to the owner alone.
  auto written = atomic_write_file(path, text, {.temp_pattern = "config.{uuid}.tmp", .new_mode = 0600});
  if (!written) return fail(written.error().os_text());
  return {};
}

Result<sorted_json> load_agent_config() {
  auto path = agent_config_path();
  std::error_code ec;
  // The link itself is examined, so a dangling link goes on to the read. The status call may also
  // report absence as an error; the ENOENT case below then gives the same empty settings.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec) return sorted_json::object();
  auto bytes = platform::read_outside_file(path);
  if (!bytes) {
    if (bytes.error().errno_value == ENOENT) return sorted_json::object();
    return fail(kConfigUnreadable);
  }
  if (!is_valid_utf8(*bytes)) return fail(kConfigUnreadable);
  std::string_view text = *bytes;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Nesting is bounded (the value is copied and written back recursively).
  auto read = parse_json_strict<sorted_json>(text, {.max_depth = 128, .keep_last_duplicate = true});
  if (!read || !read->is_object()) return fail(kConfigInvalid);
  sorted_json config = std::move(*read);

  // A plain-text key from an older layout is moved on the first load that meets it, which is why
  // even a read needs the lock.
  if (auto key = config.find("apiKey"); key != config.end() && key->is_string() && !key->get<std::string>().empty()) {
    std::string legacy = key->get<std::string>();
    sorted_json moved = config;
    std::string account = TRY(store_provider_key(moved, legacy));
    // If the write fails, the credential just stored is deleted and the file still holds the plain
    // key, so the next load tries the move again.
    if (auto written = write_agent_config(moved); !written) {
      delete_provider_key(account);
      return fail(std::move(written.error()));
    }
    log_line("agent", "moved the plain-text API key of the agent configuration into the credential store");
    config = std::move(moved);
  }
  return config;
}

// Counts characters, not bytes, by stepping over each decoded sequence: "é1" is three bytes but
// counts as 2.
size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decode_utf8_at(s, i).length) ++n;
  return n;
}

fw::json key_hint(const std::optional<std::string>& key) {
  // Below eight characters no hint is given, so the four shown are at most half of the key.
  if (!key || count_chars(*key) < 8) return nullptr;
  // The last four characters.
  size_t pos = key->size();
  // Each round steps back over UTF-8 continuation bytes to the start of a character. For
  // "abcdefgé" (9 bytes) pos goes 8, 7, then 6, 5, 4, giving "efgé".
  for (int i = 0; i < 4; ++i) {
    do {
      --pos;
    } while (pos > 0 && (static_cast<unsigned char>((*key)[pos]) & 0xC0) == 0x80);
  }
  return key->substr(pos);
}

Result<fw::json> build_agent_provider_view(const sorted_json& config) {
  std::string key_variable = key_variable_of(config);
  auto saved = TRY(read_provider_key(config));
  std::optional<std::string> env_key;
  // Without a model and a base URL the variable is ignored, matching resolve_agent_provider, which
  // returns early in that case.
  if (!blank(config, "model") && !blank(config, "baseUrl")) {
    auto v = env_text(key_variable);
    if (v && !v->empty()) env_key = v;
  }
  const char* source = saved ? "saved" : env_key ? "env" : "none";
  fw::json view = fw::json::object();
  std::string provider = string_member(config, "provider");
  view["provider"] = provider.empty() ? "openai" : provider;
  view["model"] = string_member(config, "model");
  view["baseUrl"] = string_member(config, "baseUrl");
  view["apiKeyEnv"] = key_variable;
  view["keySource"] = source;
  // The key itself never enters the view, only its source and this hint; a saved key takes
  // precedence over the variable's.
  view["keyHint"] = key_hint(saved ? saved : env_key);
  return view;
}

}  // namespace

std::filesystem::path agent_config_path() {
  // With neither variable usable the path is relative to the working directory. A USERPROFILE that
  // is not valid UTF-8 is passed over for HOME.
  std::filesystem::path home = ".";
  if (const char* p = std::getenv("USERPROFILE"); p && is_valid_utf8(p)) home = p;
  else if (const char* h = std::getenv("HOME")) home = h;
  return home / ".orvel" / "agent" / "config.json";
}

Result<sorted_json> read_agent_config() {
  auto lock = TRY(take_lock());
  return load_agent_config();
}

Result<fw::json> get_agent_config() {
  auto config = TRY(read_agent_config());
  return build_agent_provider_view(config);
}

Result<fw::json> save_agent_config(const AgentConfigInput& input) {
  std::string model(trim_unicode_white_space(input.model));
  std::string base_url = TRY(validate_base_url(input.base_url));
  if (model.empty()) return fail(kModelRequired);
  std::string key_variable(trim_unicode_white_space(input.api_key_env));
  if (!is_valid_key_variable(key_variable)) return fail(kKeyVariableSentence);
  std::string provider(trim_unicode_white_space(input.provider));

  auto lock = TRY(take_lock());
  // The loaded object is edited in place, so members this code does not know survive a save.
  sorted_json config = TRY(load_agent_config());

  std::optional<std::string> old_account;
  if (auto ref = config.find("apiKeyRef"); ref != config.end() && ref->is_string()) old_account = ref->get<std::string>();
  const bool target_changed = string_member(config, "provider") != provider ||
                              trim_ascii_end(string_member(config, "baseUrl"), "/") != base_url ||
                              key_variable_of(config) != key_variable;

  config["provider"] = provider;
  config["model"] = model;
  config["baseUrl"] = base_url;
  config["apiKeyEnv"] = key_variable;
  if (input.key_optional) config["keyOptional"] = true;
  else config.erase("keyOptional");

  std::optional<std::string> new_account;
  // No key given keeps the saved one, unless the target changed, so a key is not carried over to
  // another endpoint. A blank key removes it; other text replaces it.
  if (!input.api_key) {
    if (target_changed) {
      config.erase("apiKey");
      config.erase("apiKeyRef");
    }
  } else {
    std::string_view key = trim_unicode_white_space(*input.api_key);
    if (key.empty()) {
      config.erase("apiKey");
      config.erase("apiKeyRef");
    } else {
      new_account = TRY(store_provider_key(config, key));
    }
  }

  if (auto written = write_agent_config(config); !written) {
    if (new_account) delete_provider_key(*new_account);
    return fail(std::move(written.error()));
  }
  // Runs only after the file is written, and spares the account if the new settings still name it.
  if (old_account) {
    auto ref = config.find("apiKeyRef");
    if (ref == config.end() || !ref->is_string() || ref->get<std::string>() != *old_account)
      delete_provider_key(*old_account);
  }
  auto view = build_agent_provider_view(config);
  // The save stands even though the caller gets an error here, so the log records the difference.
  if (!view) log_line("agent", "the provider settings were saved, but their view failed: " + view.error().message);
  return view;
}

Result<AgentEnvInfo> resolve_agent_provider() {
  sorted_json config = TRY(read_agent_config());
  AgentEnvInfo info;
  info.api_key_env = kDefaultKeyVariable;
  if (blank(config, "model") || blank(config, "baseUrl")) return info;
  std::string base_url = TRY(validate_base_url(config["baseUrl"].get<std::string>()));
  if (auto v = config.find("apiKeyEnv"); v != config.end() && v->is_string()) info.api_key_env = v->get<std::string>();
  std::optional<std::string> key = TRY(read_provider_key(config));
  // An empty saved key counts as none and falls back to the variable, where an empty value counts
  // as none too.
  if (!key || key->empty()) {
    key = env_text(info.api_key_env);
    if (key && key->empty()) key.reset();
  }
  if (!key) {
    auto optional = config.find("keyOptional");
    if ((optional != config.end() && *optional == true) || is_loopback_url(base_url)) {
      key = "local";
      info.key_is_placeholder = true;
    }
  }
  info.api_key = std::move(key);
  info.key_available = info.api_key.has_value();
  info.base_url = base_url;
  info.model = config["model"].get<std::string>();
  if (auto p = config.find("provider"); p != config.end() && p->is_string()) info.provider = p->get<std::string>();
  return info;
}

Result<bool> provider_summary_setup_required() {
  auto info = TRY(resolve_agent_provider());
  if (info.api_key && !trim_unicode_white_space(*info.api_key).empty()) return false;
  // Reached with a base URL but a key that is absent or only white space; a loopback server still
  // needs no setup.
  if (info.base_url) return !is_loopback_url(*info.base_url);
  return true;
}

Result<fw::json> get_agent_env() {
  auto info = TRY(resolve_agent_provider());
  fw::json out = fw::json::object();
  out["apiKeyEnv"] = info.api_key_env;
  out["keyAvailable"] = info.key_available;
  out["baseUrl"] = info.base_url ? fw::json(*info.base_url) : fw::json(nullptr);
  out["model"] = info.model ? fw::json(*info.model) : fw::json(nullptr);
  out["provider"] = info.provider ? fw::json(*info.provider) : fw::json(nullptr);
  return out;
}

Result<AgentConfigInput> read_agent_config_input(const fw::json& value) {
  if (!value.is_object()) return fail(fw::unexpected_value(value, "struct AgentConfigInput"));
  AgentConfigInput input;
  auto text = [&](const char* name, std::string& out) -> Status {
    auto it = value.find(name);
    if (it == value.end()) return fail(std::string("missing field `") + name + "`");
    out = TRY(fw::read_text(*it));
    return {};
  };
  TRY_STATUS(text("provider", input.provider));
  TRY_STATUS(text("model", input.model));
  TRY_STATUS(text("baseUrl", input.base_url));
  TRY_STATUS(text("apiKeyEnv", input.api_key_env));
  // A missing or null apiKey stays unset, which a save reads as "keep"; an empty string is passed
  // on and removes the saved key.
  if (auto it = value.find("apiKey"); it != value.end() && !it->is_null()) input.api_key = TRY(fw::read_text(*it));
  if (auto it = value.find("keyOptional"); it != value.end()) input.key_optional = TRY(fw::read_bool(*it));
  return input;
}

}  // namespace qm::agent
