/*
 * Turns the integrations record into JSON and back, and works out from it which AI service may be
 * used. Loading goes from file bytes through a UTF-8 check and strict JSON parsing to readers that
 * take a record, a consent or a runtime as an object or as an array in field order, stopping at
 * the first error. Saving builds the object form and replaces the file. The consent checks and the
 * selection are computed from an IntegrationConfig and keep no state. The shared lock is taken by
 * neither load nor save: whoever changes the record must hold it across both.
 */
#include "integrations/integrations_record.h"

#include <limits>
#include <system_error>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/outside_file.h"

namespace qm::integrations {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCouldNotRead = "Could not read integrations config.";

// Walks an object's members once, refusing a repeated key (the strict reader
// refuses one already; values built elsewhere may not have been through it).
template <class Fn>
Status for_each_member(const fw::json& object, Fn&& fn) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Compares each key with those before it, so the cost grows with the square of the member
    // count, which is fine for records this small. The callback may already have stored earlier
    // members when a repeat is found, so callers must drop their half-filled result on failure.
    for (auto other = object.begin(); other != it; ++other)
      if (other.key() == it.key()) return fail("duplicate field `" + it.key() + "`");
    TRY_STATUS(fn(it.key(), it.value()));
  }
  return {};
}

Result<std::string> read_text(const fw::json& v, std::string_view field) {
  if (!v.is_string()) return fail(std::string("invalid type for `") + std::string(field) + "`, expected a string");
  return v.get<std::string>();
}

Result<ClaudeApiConsent> read_consent(const fw::json& value) {
  auto read_version = [](const fw::json& v) -> Result<uint32_t> {
    // A non-negative number can be held as unsigned or as signed, depending on how the value was
    // built, so both are tried. 4294967295 is accepted; 4294967296 fails both range checks, and
    // -1, 1.0 and "1" are refused too.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
      return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= std::numeric_limits<uint32_t>::max())
      return static_cast<uint32_t>(v.get<int64_t>());
    return fail("invalid value for `version`, expected u32");
  };
  ClaudeApiConsent consent;
  if (value.is_array()) {
    // The array form has no optional part here: [1, {}] is read as version 1 with an empty
    // runtime, while [1] is refused.
    if (value.size() != 2) return fail("invalid length for ClaudeApiConsent");
    consent.version = TRY(read_version(value[0]));
    consent.runtime = TRY(read_ai_runtime(value[1]));
    return consent;
  }
  if (!value.is_object()) return fail("invalid type for ClaudeApiConsent");
  // The struct already holds version 1 and an empty runtime, so a missing member would look like a
  // real value. These flags tell the two apart, and keep an incomplete consent from passing as one
  // of version 1.
  bool have_version = false, have_runtime = false;
  TRY_STATUS(for_each_member(value, [&](const std::string& key, const fw::json& v) -> Status {
    if (key == "version") {
      consent.version = TRY(read_version(v));
      have_version = true;
    } else if (key == "runtime") {
      consent.runtime = TRY(read_ai_runtime(v));
      have_runtime = true;
    }
    return {};
  }));
  if (!have_version) return fail("missing field `version`");
  if (!have_runtime) return fail("missing field `runtime`");
  return consent;
}

Result<std::optional<std::string>> read_provider(const fw::json& v) {
  // Null is a valid "none chosen". Other text is kept as it is, even an unknown id, which
  // selected_ai_service_of reports later.
  if (v.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(read_text(v, "commitProvider")));
}

Result<std::optional<ClaudeApiConsent>> read_optional_consent(const fw::json& v) {
  if (v.is_null()) return std::optional<ClaudeApiConsent>{};
  return std::optional<ClaudeApiConsent>(TRY(read_consent(v)));
}

Result<std::map<std::string, AiRuntime>> read_runtimes(const fw::json& v) {
  if (!v.is_object()) return fail("invalid type for `runtimes`, expected a map");
  std::map<std::string, AiRuntime> out;
  // Ids are not checked against the known services, so entries for other ids survive a load
  // followed by a save.
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = TRY(read_ai_runtime(it.value()));
  return out;
}

Result<IntegrationConfig> read_config_value(const fw::json& value) {
  IntegrationConfig config;
  if (value.is_array()) {
    // The first two fields are required and the last two may be left off: [true, "codex"] gives a
    // finished setup with codex, no consent and no runtimes, while [true] is refused.
    if (value.size() < 2 || value.size() > 4) return fail("invalid length for IntegrationConfig");
    if (!value[0].is_boolean()) return fail("invalid type for `setupComplete`");
    config.setup_complete = value[0].get<bool>();
    config.commit_provider = TRY(read_provider(value[1]));
    if (value.size() > 2) config.claude_api_consent = TRY(read_optional_consent(value[2]));
    if (value.size() > 3) config.runtimes = TRY(read_runtimes(value[3]));
    return config;
  }
  if (!value.is_object()) return fail("invalid type for IntegrationConfig");
  // setupComplete is the one required member. The others keep their empty defaults when absent,
  // which matches integration_config_json leaving out an absent consent and an empty runtimes map.
  bool have_setup = false;
  TRY_STATUS(for_each_member(value, [&](const std::string& key, const fw::json& v) -> Status {
    if (key == "setupComplete") {
      if (!v.is_boolean()) return fail("invalid type for `setupComplete`");
      config.setup_complete = v.get<bool>();
      have_setup = true;
    } else if (key == "commitProvider") {
      config.commit_provider = TRY(read_provider(v));
    } else if (key == "claudeApiConsent") {
      config.claude_api_consent = TRY(read_optional_consent(v));
    } else if (key == "runtimes") {
      config.runtimes = TRY(read_runtimes(v));
    }
    return {};
  }));
  if (!have_setup) return fail("missing field `setupComplete`");
  return config;
}

IntegrationConfig default_config() { return IntegrationConfig{}; }

}  // namespace

bool is_ai_service_id(std::string_view id) { return id == "codex" || id == "claude" || id == "gemini"; }

std::optional<fs::path> integrations_config_path() {
  auto home = detect_home();
  if (!home) return std::nullopt;
  return *home / ".orvel" / "agent" / "integrations.json";
}

fw::json ai_runtime_json(const AiRuntime& runtime) {
  fw::json out = fw::json::object();
  out["binaryPath"] = runtime.binary_path;
  out["homePath"] = runtime.home_path;
  return out;
}

fw::json claude_consent_json(const ClaudeApiConsent& consent) {
  fw::json out = fw::json::object();
  out["version"] = consent.version;
  out["runtime"] = ai_runtime_json(consent.runtime);
  return out;
}

fw::json integration_config_json(const IntegrationConfig& config) {
  fw::json out = fw::json::object();
  out["setupComplete"] = config.setup_complete;
  // Both branches are made JSON values so that the conditional has one type; an absent provider is
  // written as null, not left out.
  out["commitProvider"] = config.commit_provider ? fw::json(*config.commit_provider) : fw::json(nullptr);
  if (config.claude_api_consent) out["claudeApiConsent"] = claude_consent_json(*config.claude_api_consent);
  if (!config.runtimes.empty()) {
    fw::json runtimes = fw::json::object();
    for (const auto& [id, runtime] : config.runtimes) runtimes[id] = ai_runtime_json(runtime);
    out["runtimes"] = std::move(runtimes);
  }
  return out;
}

Result<AiRuntime> read_ai_runtime(const fw::json& value) {
  AiRuntime runtime;
  if (value.is_array()) {
    // Both fields are optional: [] gives the empty runtime and ["/opt/x"] sets the binary path
    // alone. A third element is refused.
    if (value.size() > 2) return fail("invalid length for AiRuntime");
    if (value.size() > 0) runtime.binary_path = TRY(read_text(value[0], "binaryPath"));
    if (value.size() > 1) runtime.home_path = TRY(read_text(value[1], "homePath"));
    return runtime;
  }
  if (!value.is_object()) return fail("invalid type for AiRuntime");
  TRY_STATUS(for_each_member(value, [&](const std::string& key, const fw::json& v) -> Status {
    if (key == "binaryPath") runtime.binary_path = TRY(read_text(v, "binaryPath"));
    else if (key == "homePath") runtime.home_path = TRY(read_text(v, "homePath"));
    return {};
  }));
  return runtime;
}

Result<IntegrationConfig> parse_integration_config(std::string_view text) {
  // Leading byte order marks are all stripped first, since the strict reader is set to refuse one.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto parsed = parse_json_strict<fw::json>(text, {.max_depth = 128, .refuse_bom = true});
  if (!parsed) return fail(parsed.error().message);
  return read_config_value(*parsed);
}

Result<IntegrationConfig> read_integration_config(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone counts as existing and
  // is left to the read below. So is a lookup that reports an error.
  if (!fs::exists(fs::symlink_status(path, ec)) && !ec) return default_config();
  auto bytes = platform::read_outside_file(path, {.follow_links = false});
  if (!bytes) {
    // The file can still turn out to be missing at this point, for instance when it is removed
    // after the check, and that also means the default record.
    if (bytes.error().errno_value == ENOENT) return default_config();
    return fail(kCouldNotRead);
  }
  if (!is_valid_utf8(*bytes)) return fail(kCouldNotRead);
  auto config = parse_integration_config(*bytes);
  // A damaged record is an error and not the default record, so that a caller about to change it
  // can stop before replacing what the user has stored. The parser's own message is dropped for
  // the fixed sentence.
  if (!config) return fail(kInvalidIntegrationsConfig);
  return config;
}

Result<IntegrationConfig> load_integration_config() {
  auto path = integrations_config_path();
  if (!path) return fail(kCouldNotRead);
  return read_integration_config(*path);
}

Status save_integration_config(const IntegrationConfig& config) {
  auto path = integrations_config_path();
  if (!path) return fail("Could not create integrations config.");
  std::error_code ec;
  // The folder must exist before the write, because the temporary file is renamed into place
  // there. A folder that already exists is no error.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("Could not create integrations config.");
  std::string bytes = integration_config_json(config).dump(2);
  auto written = atomic_write_file(*path, bytes, {.temp_pattern = "integrations.{uuid}.tmp"});
  if (!written) {
    // The error names the system call that failed, which tells a failed replacement from a failure
    // while preparing the temporary file.
    if (written.error().call.starts_with("rename")) return fail("Could not replace integrations config.");
    return fail("Could not save integrations config.");
  }
  return {};
}

AiRuntime service_runtime(const IntegrationConfig& config, std::string_view id) {
  // An id without an entry and an id stored with two empty paths give the same result.
  auto it = config.runtimes.find(std::string(id));
  return it == config.runtimes.end() ? AiRuntime{} : it->second;
}

// The consent is tied to the runtime it was given for: after consent for binary path "/a/claude",
// saving "/b/claude" makes this false until a new consent is stored. With no runtime stored for
// "claude", the consent must hold the empty runtime.
bool claude_consent_granted(const IntegrationConfig& config) {
  return config.claude_api_consent && config.claude_api_consent->version == 1 &&
         config.claude_api_consent->runtime == service_runtime(config, "claude");
}

bool claude_consent_required(const IntegrationConfig& config) {
  // An absent provider compares unequal to "claude", so nothing is required when no service is
  // chosen.
  return config.commit_provider == "claude" && !claude_consent_granted(config);
}

// An empty result and an error mean different things: no provider, or "claude" without consent,
// gives an empty result, while a stored id such as "other" gives the error.
Result<std::optional<SelectedAiService>> selected_ai_service_of(const IntegrationConfig& config) {
  if (!config.commit_provider) return std::optional<SelectedAiService>{};
  const std::string& id = *config.commit_provider;
  if (claude_consent_required(config)) return std::optional<SelectedAiService>{};
  if (!is_ai_service_id(id)) return fail(kUnknownIntegrationOpenSettings);
  return std::optional<SelectedAiService>(SelectedAiService{id, service_runtime(config, id)});
}

Result<std::optional<SelectedAiService>> selected_ai_service() {
  IntegrationConfig config = TRY(load_integration_config());
  return selected_ai_service_of(config);
}

// Gives the missing consent as an error, where selected_ai_service answers with an empty result.
// It passes for any other provider, even an unknown one.
Status check_claude_consent() {
  IntegrationConfig config = TRY(load_integration_config());
  if (claude_consent_required(config)) return fail(kClaudeConsentRequired);
  return {};
}

// The version must stay the one claude_consent_granted compares with, or new consents would not
// count.
ClaudeApiConsent new_claude_consent(const AiRuntime& runtime) { return ClaudeApiConsent{1, runtime}; }

// The caller owns the returned lock and must keep it alive for the whole read-modify-write. The
// shared object is created on the first call, and later calls lock the same one.
Result<IntegrationsLock> lock_integrations() {
  // Never destroyed: a command may still hold it while the program exits.
  static auto* lock = new Guarded<IntegrationsLockState>();
  auto held = lock->lock();
  if (!held) return fail(kIntegrationsUnavailable);
  return std::move(*held);
}

}  // namespace qm::integrations
