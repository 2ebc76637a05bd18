/*
 * Determines the state of one AI service in stages: its configuration folder, its program, then a
 * check particular to the service. verify_ai_service fills an AiServiceStatus and stops early when
 * no program can be run. The checks run the CLI through query and record the outcome with set.
 * Codex is judged by the words it prints, Gemini CLI by environment variables and its settings
 * file, and Claude Code by an API key for the status but by its own JSON for the login.
 */
#include "integrations/ai_verification.h"

#include <chrono>
#include <system_error>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "integrations/ai_cli.h"
#include "integrations/ai_detection.h"
#include "integrations/ai_runtime.h"
#include "integrations/cli_paths.h"
#include "integrations/cli_prompt.h"
#include "platform/outside_file.h"

namespace qm::integrations {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDidNotAnswer = "CLI did not answer. Check its binary path and installation, then scan again.";
constexpr const char* kSignIn = "Sign in with the official CLI using this configuration folder, then scan again.";
constexpr const char* kLoginFound = "Existing login found. Verify access before using it.";

// Leaving out auth_kind clears an earlier one, so the three fields stay consistent with each
// other.
void set(AiServiceStatus& s, std::string status, std::string message, std::optional<std::string> auth_kind = {}) {
  s.status = std::move(status);
  s.message = std::move(message);
  s.auth_kind = std::move(auth_kind);
}

void detected_session_status(AiServiceStatus& s, std::string auth_kind) {
  set(s, "session-detected", kLoginFound, std::move(auth_kind));
}

// Nothing means that the command could not be prepared or run. A CLI that ran and exited with an
// error still gives its output, so callers must look at `success` themselves.
std::optional<CliRunOutput> query(const fs::path& program, const AiRuntime& runtime, std::string_view id,
                                  std::initializer_list<const char*> args) {
  auto command = cli_command(program);
  if (!command) return std::nullopt;
  if (!apply_ai_home_env(runtime, *command, id)) return std::nullopt;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // Runs in the temporary folder, so the answer does not depend on where this program was started.
  // Without such a folder the prepared command's own setting stays.
  if (!ec) command->cwd = temp;
  for (const char* a : args) command->args.emplace_back(a);
  auto run = run_cli_with_timeout(std::move(*command), std::nullopt, std::chrono::seconds(12));
  if (!run) return std::nullopt;
  return std::move(*run);
}

// A variable holding just white space counts as unset.
bool set_and_not_blank(const char* name) {
  auto v = env_var(name);
  return v && !trim_unicode_white_space(*v).empty();
}

// Login and status are independent here: a subscription login is recorded even when the status
// becomes "api-key-required", and the usage display relies on that login. A failed query merely
// leaves the login empty.
void verify_claude(AiServiceStatus& s, const fs::path& program, const AiRuntime& runtime) {
  auto run = query(program, runtime, "claude", {"auth", "status", "--json"});
  if (run && run->success) {
    // Nothing but the JSON boolean true counts; a missing member, the number 1 or the text "true"
    // does not.
    if (auto value = find_login_json(run->stdout_text); value && (*value)["loggedIn"] == fw::json(true)) {
      LoginInfo login;
      if (auto type = value->find("subscriptionType"); type != value->end() && type->is_string() &&
                                                        !type->get_ref<const std::string&>().empty())
        login.plan = type->get<std::string>();
      login.subscription = claude_uses_subscription(*value);
      s.login = login;
    }
  }
  if (has_anthropic_api_key()) {
    set(s, "session-detected", "API key found. Verification incurs Anthropic API charges and requires typed consent.",
        "api-or-custom");
  } else {
    set(s, "api-key-required",
        "Automatic integration requires ANTHROPIC_API_KEY, not a Free, Pro or Max login. Manual terminal use is "
        "unchanged.");
  }
}

void verify_codex(AiServiceStatus& s, const fs::path& program, const AiRuntime& runtime) {
  auto run = query(program, runtime, "codex", {"login", "status"});
  if (!run) return set(s, "check-failed", kDidNotAnswer);
  // The phrase may be on either stream, so both are searched. The newline between them keeps the
  // end of one and the start of the other from forming a phrase, and lower case makes the search
  // independent of spelling.
  std::string text = ascii_lower(run->stdout_text + "\n" + run->stderr_text);
  auto has = [&](const char* phrase) { return text.find(phrase) != std::string::npos; };
  // "Logged in using ChatGPT" gives "subscription"; another "logged in using" text or a configured
  // API key gives "api-or-custom".
  if (run->success && (has("logged in using") || has("api key configured -"))) {
    return detected_session_status(s, has("logged in using chatgpt") ? "subscription" : "api-or-custom");
  }
  // Tested without regard to the exit code, since the text alone settles it.
  if (has("not logged in")) return set(s, "signed-out", kSignIn);
  if (has("error loading configuration") || has("error parsing -c")) {
    return set(s, "check-failed",
               "Codex could not read its configuration. Fix config.toml in this configuration folder, then scan again.");
  }
  set(s, "check-failed", "Could not check login. Check the binary path or update the CLI, then scan again.");
}

// The version query just proves that the CLI runs; the kind of sign-in is worked out from the
// environment and the settings file.
void verify_gemini(AiServiceStatus& s, const fs::path& program, const AiRuntime& runtime, const fs::path& home) {
  auto run = query(program, runtime, "gemini", {"--version"});
  if (!run || !run->success) return set(s, "check-failed", kDidNotAnswer);
  std::optional<std::string> selected;
  // The first match wins, and the two switches must be exactly "true". With GOOGLE_GENAI_USE_GCA
  // at "true" and GEMINI_API_KEY also set, the choice is "oauth-personal".
  if (env_var("GOOGLE_GENAI_USE_GCA") == "true") selected = "oauth-personal";
  else if (env_var("GOOGLE_GENAI_USE_VERTEXAI") == "true") selected = "vertex-ai";
  else if (set_and_not_blank("GEMINI_API_KEY") || set_and_not_blank("GOOGLE_API_KEY")) selected = "gemini-api-key";
  if (!home.empty()) {
    if (auto text = platform::read_outside_file(home / "settings.json"); text && is_valid_utf8(*text)) {
      // A choice in the settings file replaces the one from the environment. A file that is
      // unreadable, not UTF-8 or without a choice leaves it as it was.
      if (auto from_file = gemini_selected_auth(*text)) selected = from_file;
    }
  }
  if (!selected) return set(s, "signed-out", kSignIn);
  detected_session_status(s, *selected == "oauth-personal" ? "subscription" : "api-or-custom");
}

}  // namespace

fw::json ai_service_status_json(const AiServiceStatus& s) {
  fw::json out = fw::json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["cliPath"] = s.cli_path ? fw::json(*s.cli_path) : fw::json(nullptr);
  out["homePath"] = s.home_path;
  out["localSetup"] = s.local_setup;
  out["status"] = s.status;
  out["authKind"] = s.auth_kind ? fw::json(*s.auth_kind) : fw::json(nullptr);
  out["message"] = s.message;
  if (s.login) {
    fw::json login = fw::json::object();
    login["plan"] = s.login->plan ? fw::json(*s.login->plan) : fw::json(nullptr);
    login["subscription"] = s.login->subscription;
    out["login"] = std::move(login);
  } else {
    out["login"] = nullptr;
  }
  out["runtime"] = ai_runtime_json(s.runtime);
  return out;
}

// Drops lines that are comments as a whole; a comment after a value stays in its line. Kept lines
// lose a trailing carriage return but not their indentation. The text after the last newline
// counts as a line, so "a\n" gives "a" and an empty line.
std::vector<std::string> collect_uncommented_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view start = trim_unicode_white_space(line);
    if (!start.starts_with("//")) lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Searches the text without parsing it, so the key is found at any depth and leftover comments
// elsewhere do not matter. For each key the first occurrence is examined, and it must be followed
// by a colon and a quoted text: `"selectedType" : "oauth-personal"` gives oauth-personal.
std::optional<std::string> gemini_selected_auth(std::string_view settings_text) {
  std::string joined;
  for (const std::string& line : collect_uncommented_lines(settings_text)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // Advances by whole UTF-8 characters, because white space outside ASCII takes several bytes;
  // stops at an invalid sequence or the end.
  auto skip_space = [&](size_t p) {
    while (p < joined.size()) {
      Utf8Char c = decode_utf8_at(joined, p);
      if (!c.valid || !is_unicode_white_space(c.code_point)) break;
      p += c.length;
    }
    return p;
  };
  for (const char* key : {"\"selectedType\"", "\"selectedAuthType\""}) {
    size_t at = joined.find(key);
    // Each failed step moves on to the other key, so a malformed "selectedType" still lets
    // "selectedAuthType" answer.
    if (at == std::string::npos) continue;
    size_t p = skip_space(at + std::string_view(key).size());
    if (p >= joined.size() || joined[p] != ':') continue;
    p = skip_space(p + 1);
    if (p >= joined.size() || joined[p] != '"') continue;
    size_t end = joined.find('"', p + 1);
    if (end == std::string::npos) continue;
    return joined.substr(p + 1, end - p - 1);
  }
  return std::nullopt;
}

AiServiceStatus verify_ai_service(std::string_view id, const AiRuntime& runtime) {
  AiServiceStatus s;
  s.id = std::string(id);
  s.name = id == "codex" ? "Codex" : id == "gemini" ? "Gemini CLI" : "Claude Code";
  s.runtime = runtime;
  fs::path home;
  // On failure the folder stays empty, which gives an empty home path and no local setup; the
  // program is still looked for.
  if (auto dir = ai_home_dir(runtime, id)) home = std::move(*dir);
  s.home_path = to_lossy_utf8(home.native());
  std::error_code ec;
  // The error_code form makes a folder that cannot be examined count as absent, where the other
  // form would throw.
  s.local_setup = !home.empty() && fs::is_directory(home, ec);

  auto program = resolve_ai_binary(runtime, id);
  // Two levels of absence: an error means the chosen program cannot be used, while an empty value
  // below means none was chosen and none found.
  if (!program) {
    set(s, "check-failed", program.error().message);
    return s;
  }
  if (!*program) {
    set(s, "not-installed",
        s.local_setup ? "Local setup found, but no runnable CLI. Set its binary path; a desktop login alone cannot be "
                        "verified here."
                      : "CLI not found. Set its binary path or install the official CLI.");
    return s;
  }
  s.cli_path = to_lossy_utf8((*program)->native());
  if (id == "codex") verify_codex(s, **program, runtime);
  else if (id == "gemini") verify_gemini(s, **program, runtime, home);
  else verify_claude(s, **program, runtime);

  // Codex and Gemini CLI report no plan here, so their login is derived from the status. Claude
  // Code is left out because its "session-detected" stands for an API key, and verify_claude has
  // already set its login.
  if (id != "claude" && s.status == "session-detected") s.login = LoginInfo{std::nullopt, s.auth_kind == "subscription"};
  return s;
}

}  // namespace qm::integrations
