/*
 * Serves the settings page by combining the stored integration record with live checks of the AI
 * services. Functions that change the record take the integrations lock, load, modify and save, in
 * that order; plain reads take no lock. The page's view is built from a loaded record plus one
 * verification per service, with Codex and Gemini on threads and Claude on the calling thread.
 * Saving a runtime can undo an earlier connection, and connecting again requires a correct reply
 * from the CLI.
 */
#include "integrations/ai_integrations.h"

#include <future>
#include <system_error>
#include <thread>

#include "core/fault.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "framework/json.h"
#include "integrations/ai_runtime.h"
#include "integrations/ai_verification.h"
#include "integrations/cli_prompt.h"

namespace qm::integrations {

namespace {

// Verifies one service on a thread of its own; the future reports a thread
// that ended abnormally (it threw).
struct VerifyThread {
  std::future<AiServiceStatus> result;
  std::thread thread;
};

// The closure owns copies of the id and runtime, so the thread can outlive the caller's data.
// build_integrations_view relies on this when it detaches the Gemini thread.
VerifyThread start_verification(std::string id, AiRuntime runtime) {
  std::packaged_task<AiServiceStatus()> task(
      [id = std::move(id), runtime = std::move(runtime)] { return verify_ai_service(id, runtime); });
  VerifyThread v;
  v.result = task.get_future();
  auto thread = start_joinable([task = std::move(task)]() mutable { task(); });
  if (!thread) fault("could not start an AI service verification thread: " + thread.error().message);
  v.thread = std::move(*thread);
  return v;
}

// Joins the thread and answers its status, or nothing when it threw.
std::optional<AiServiceStatus> finish(VerifyThread& v) {
  // Joining comes before the result is read, so the thread is no longer joinable whichever way
  // this returns.
  v.thread.join();
  try {
    return v.result.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Only ASCII a to z is raised, whatever the locale. The prompt and the check in connect_ai_service
// both take the word from here, so they cannot drift apart.
std::string reply_word() {
  std::string word = kProductName;
  for (char& ch : word)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return word + "-OK";
}

std::string reply_check_prompt() {
  return "Reply with exactly " + reply_word() + " and nothing else. Do not use any tools.";
}

Result<bool> needs_ai_setup() {
  IntegrationConfig config = TRY(load_integration_config());
  // Even a finished setup is asked for again while Claude consent is required.
  return !config.setup_complete || claude_consent_required(config);
}

Status finish_ai_setup(bool use_api) {
  // The lock comes before the load; taken later, another writer's change made between load and
  // save would be overwritten.
  auto lock = TRY(lock_integrations());
  IntegrationConfig config = TRY(load_integration_config());
  config.setup_complete = true;
  // Choosing the API leaves no CLI service selected and drops the Claude consent. Otherwise an
  // earlier selection is kept.
  if (use_api) {
    config.commit_provider.reset();
    config.claude_api_consent.reset();
  }
  return save_integration_config(config);
}

Result<fw::json> build_integrations_view(const IntegrationConfig& config) {
  const bool required = claude_consent_required(config);
  const bool granted = claude_consent_granted(config);
  VerifyThread codex = start_verification("codex", service_runtime(config, "codex"));
  VerifyThread gemini;
  // Destroying a joinable std::thread terminates the program, so threads already started are
  // joined before an exception leaves. The same holds for the Claude check below.
  try {
    gemini = start_verification("gemini", service_runtime(config, "gemini"));
  } catch (...) {
    codex.thread.join();
    throw;
  }
  std::optional<AiServiceStatus> claude;
  try {
    claude = verify_ai_service("claude", service_runtime(config, "claude"));
  } catch (...) {
    codex.thread.join();
    gemini.thread.join();
    throw;
  }
  auto codex_status = finish(codex);
  if (!codex_status) {
    gemini.thread.detach();  // left to finish on its own
    return fail("Codex detection failed.");
  }
  auto gemini_status = finish(gemini);
  if (!gemini_status) return fail("Gemini CLI detection failed.");

  fw::json view = integration_config_json(config);
  // Only the view hides the provider while consent is required; the record keeps it.
  if (required) view["commitProvider"] = nullptr;
  fw::json services = fw::json::array();
  services.push_back(ai_service_status_json(*codex_status));
  services.push_back(ai_service_status_json(*claude));
  services.push_back(ai_service_status_json(*gemini_status));
  view["services"] = std::move(services);
  view["claudeConsentRequired"] = required;
  view["claudeApiConsentGranted"] = granted;
  return view;
}

Result<fw::json> detect_ai_services() {
  IntegrationConfig config = TRY(load_integration_config());
  return build_integrations_view(config);
}

Result<fw::json> save_ai_runtime(std::string_view id, AiRuntime runtime) {
  auto lock = TRY(lock_integrations());
  // Validation also cleans the paths in `runtime`, so it must run before the comparison below.
  // Otherwise a mere difference in spelling could count as a change.
  TRY_STATUS(validate_ai_runtime(runtime, id));
  IntegrationConfig config = TRY(load_integration_config());
  const bool changed = service_runtime(config, id) != runtime;
  // A selection is dropped only when its own service changes. With Codex selected, a new Codex
  // path clears it, while a new Gemini path leaves it alone.
  if (changed && config.commit_provider == id) config.commit_provider.reset();
  if (changed && id == "claude") config.claude_api_consent.reset();
  config.runtimes[std::string(id)] = runtime;
  TRY_STATUS(save_integration_config(config));
  // The lock is still held here, so it also spans the three verifications.
  return build_integrations_view(config);
}

// The record is saved only as the last step, so a failed detection, prompt or reply leaves it as
// it was.
Status connect_ai_service(std::string_view id, const std::optional<std::string>& acknowledgement) {
  if (!is_ai_service_id(id)) return fail("Unknown AI integration.");
  auto lock = TRY(lock_integrations());
  IntegrationConfig config = TRY(load_integration_config());
  AiRuntime runtime = service_runtime(config, id);
  AiServiceStatus status = verify_ai_service(id, runtime);
  if (status.status != "session-detected") return fail(status.message);
  std::string reply = TRY(run_cli_prompt(id, runtime, reply_check_prompt(), acknowledgement));
  // The whole reply must equal the word: QUILLMERE-OK followed by a full stop is refused.
  if (reply != reply_word()) return fail("CLI did not return the verification response. No integration was changed.");
  // Consent is made for the runtime just verified. Connecting another service clears it, so
  // returning to Claude needs a new one.
  if (id == "claude") config.claude_api_consent = new_claude_consent(runtime);
  else config.claude_api_consent.reset();
  config.commit_provider = std::string(id);
  config.setup_complete = true;
  return save_integration_config(config);
}

Result<std::optional<bool>> ai_summary_setup_from_record() {
  IntegrationConfig config = TRY(load_integration_config());
  // Consent is checked before the selection, so a pending consent answers true even if a service
  // is chosen.
  if (claude_consent_required(config)) return std::optional<bool>(true);
  auto selected = TRY(selected_ai_service());
  if (selected) return std::optional<bool>(false);
  return std::optional<bool>{};
}

}  // namespace qm::integrations
