/*
 * Asks one AI CLI a single question and turns its output into a trimmed string. run_cli_prompt
 * drives the whole path: consent for Claude, the program lookup, a Workspace as current folder,
 * the arguments and environment for the id, the timed run, then the reply reader for that CLI. The
 * readers may hand back an empty string, which the length test at the end turns into an error.
 * usable_api_key backs both the check before a Claude run and the environment built for it, so the
 * two agree on what counts as a key.
 */
#include "integrations/cli_prompt.h"

#include <fcntl.h>

#include <array>
#include <chrono>
#include <system_error>

#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "platform/fs_at.h"
#include "framework/json.h"
#include "integrations/ai_cli.h"
#include "integrations/ai_detection.h"
#include "integrations/ai_runtime.h"
#include "integrations/cli_lookup.h"
#include "integrations/cli_paths.h"
#include "integrations/gemini_policy.h"
#include "platform/private_files.h"

namespace qm::integrations {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmptyOrOversized = "CLI returned an empty or oversized draft. Try again.";
// Bytes, not characters, counted after trimming: 2000 two-byte letters just fit, one more fails.
constexpr size_t kMaxReplyBytes = 4000;

// A value must stay right behind its option, as each is an argument of its own. Keep the array
// size equal to the number of entries: a larger size still compiles, and append_args would pass
// the surplus as empty arguments.
constexpr std::array<std::string_view, 15> kClaudeArgs = {
    "--bare", "--print", "--output-format", "json", "--tools", "", "--strict-mcp-config", "--mcp-config",
    "{\"mcpServers\":{}}", "--setting-sources", "", "--settings", "{\"disableAllHooks\":true}",
    "--disable-slash-commands", "--no-session-persistence"};

// Each -c takes the key=value entry after it. --json makes Codex write one event per line, the
// form codex_reply splits, so the two must change together.
constexpr std::array<std::string_view, 28> kCodexArgs = {
    "exec", "--json", "--ephemeral", "--ignore-user-config", "--ignore-rules", "--skip-git-repo-check",
    "--sandbox", "read-only", "-c", "approval_policy=\"never\"", "-c", "features.shell_tool=false", "-c",
    "features.unified_exec=false", "-c", "features.hooks=false", "-c", "features.multi_agent=false", "-c",
    "features.apps=false", "-c", "features.remote_plugin=false", "-c", "notify=[]", "-c",
    "web_search=\"disabled\"", "-c", "project_doc_max_bytes=0"};

constexpr std::array<std::string_view, 9> kGeminiArgs = {"--output-format", "json", "--approval-mode", "default",
                                                         "--skip-trust", "--extensions", "none",
                                                         "--allowed-mcp-server-names", "quillmere-no-mcp"};

// A variable not named here is dropped from Claude's environment unless a later step sets it. Some
// proxy names appear in both cases because names are case-sensitive on POSIX systems.
constexpr std::array<const char*, 24> kClaudeEnvKept = {
    "SystemRoot", "WINDIR", "COMSPEC", "PATH", "PATHEXT", "TEMP", "TMP", "TMPDIR", "HOME", "USERPROFILE",
    "APPDATA", "LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
    "NO_PROXY", "https_proxy", "http_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};

// Trimming serves the blank test only: a key with a space at its end is returned with that space.
std::optional<std::string> usable_api_key() {
  auto key = env_var("ANTHROPIC_API_KEY");
  if (!key || !is_valid_utf8(*key) || trim_unicode_white_space(*key).empty()) return std::nullopt;
  return key;
}

template <size_t N>
void append_args(ProcessSpec& spec, const std::array<std::string_view, N>& args) {
  for (std::string_view a : args) spec.args.emplace_back(a);
}

// The run's working folder, removed with its contents when the run ends.
class Workspace {
 public:
  static Result<Workspace> create() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail("Could not create a temporary CLI workspace.");
    fs::path dir = temp / ("quillmere-ai-" + uuid_v4());
    // One exclusive mkdir, 0700 from the start: nobody else can have made it or see into it.
    if (!platform::create_private_dir(dir)) return fail("Could not create a temporary CLI workspace.");
    return Workspace(std::move(dir));
  }
  // Emptying the source leaves one owner of the folder; otherwise the moved-from object's
  // destructor could delete it while the new owner still uses it.
  Workspace(Workspace&& other) noexcept : dir_(std::exchange(other.dir_, fs::path())) {}
  Workspace(const Workspace&) = delete;
  ~Workspace() {
    if (dir_.empty()) return;
    // The CLI may have left links inside: they are removed, never followed.
    auto parent = platform::open_at(AT_FDCWD, dir_.parent_path().string(), O_RDONLY | O_DIRECTORY);
    // Best effort: a destructor has no way to report a failed removal, so the result is dropped.
    if (parent) (void)platform::remove_tree_at(parent->get(), dir_.filename().string());
  }
  const fs::path& path() const { return dir_; }

 private:
  explicit Workspace(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

}  // namespace

bool has_anthropic_api_key() { return usable_api_key().has_value(); }

Status check_claude_api_use(const AiRuntime& runtime, const std::optional<std::string>& acknowledgement) {
  // A typed acknowledgement decides alone: a wrong one fails even when a matching consent is
  // stored, and the config is not loaded at all.
  if (acknowledgement) {
    if (*acknowledgement != "I understand") return fail(kClaudeConsentRequired);
  } else {
    IntegrationConfig config = TRY(load_integration_config());
    const auto& consent = config.claude_api_consent;
    if (!consent || consent->version != 1 || consent->runtime != runtime) return fail(kClaudeConsentRequired);
  }
  if (!has_anthropic_api_key()) {
    return fail(
        "Automatic Claude integration requires ANTHROPIC_API_KEY. Claude Free, Pro and Max logins cannot be used "
        "here; manual terminal use is unchanged.");
  }
  return {};
}

Status claude_api_env(ProcessSpec& command) {
  auto key = usable_api_key();
  if (!key) return fail("ANTHROPIC_API_KEY is required for automatic Claude integration.");
  // The new environment is built aside and replaces the command's whole one at the end, so
  // whatever was set on the command earlier is lost. Call this before adding other variables.
  Environment ours = Environment::current();
  Environment env;
  for (const char* name : kClaudeEnvKept)
    if (auto v = ours.get(name)) env.set(name, *v);
  // Must follow the loop, which has already copied our own PATH; this value replaces it.
  env.set("PATH", cli_search_path());
  env.set("ANTHROPIC_API_KEY", *key);
  env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  command.env = std::move(env);
  return {};
}

std::string gemini_failure_message(std::string_view output) {
  std::string lower = ascii_lower(output);
  // Matched anywhere in the lowered text, so "Quota exceeded" gives the limit message.
  for (const char* word : {"quota", "exhausted", "usage limit", "rate limit"}) {
    if (lower.find(word) != std::string::npos) {
      return "Gemini usage limit reached. Wait for your quota to reset, check your Google AI plan or choose another "
             "provider in AI providers.";
    }
  }
  return "Gemini CLI request failed. Check your login, CLI version and quota in Settings → AI providers.";
}

Result<std::string> claude_reply(std::string_view output) {
  auto value = parse_json_strict<fw::json>(output);
  if (!value) return fail("Unsupported Claude Code response. Update the CLI.");
  // Only a literal false passes: a missing is_error, null or the string "false" counts as a failed
  // request.
  if (!value->is_object() || !value->contains("is_error") || (*value)["is_error"] != fw::json(false))
    return fail("Claude Code could not complete the request. Check your session and quota.");
  auto it = value->find("result");
  if (it == value->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// Reads the output line by line and keeps the text of the last completed agent message, so earlier
// ones are overwritten. Lines that are not JSON objects, and other events, are skipped; with no
// message at all the reply is empty.
std::string codex_reply(std::string_view output) {
  std::string reply;
  while (!output.empty()) {
    size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    // Without a final line feed the rest of the output is the last line, and emptying the view
    // ends the loop.
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = parse_json_strict<fw::json>(line);
    if (!value || !value->is_object()) continue;
    auto type = value->find("type");
    auto item = value->find("item");
    if (type == value->end() || *type != "item.completed" || item == value->end() || !item->is_object()) continue;
    auto item_type = item->find("type");
    auto text = item->find("text");
    if (item_type == item->end() || *item_type != "agent_message" || text == item->end() || !text->is_string()) continue;
    reply = text->get<std::string>();
  }
  return reply;
}

Result<std::string> gemini_reply(std::string_view output) {
  auto found = find_embedded_json(output, [](const fw::json& v) {
    return v.is_object() && (v.contains("response") || v.contains("error"));
  });
  if (!found) return fail("Unsupported Gemini CLI response. Update the CLI.");
  // A null error counts as none, so {"error":null,"response":"Hi"} gives "Hi". Any other error
  // wins over a response beside it, and its whole JSON is searched for the limit words.
  if (auto error = found->find("error"); error != found->end() && !error->is_null())
    return fail(gemini_failure_message(error->dump()));
  auto response = found->find("response");
  if (response == found->end() || !response->is_string()) return std::string();
  return response->get<std::string>();
}

Result<std::string> run_cli_prompt(std::string_view id, const AiRuntime& runtime, std::string prompt,
                                   const std::optional<std::string>& acknowledgement) {
  if (id == "claude") TRY_STATUS(check_claude_api_use(runtime, acknowledgement));
  auto program = TRY(resolve_ai_binary(runtime, id));
  if (!program) return fail("CLI not found. Open Settings → AI providers.");
  // Lives until the function returns, so the folder outlasts the run and is also removed on each
  // early return below.
  Workspace workspace = TRY(Workspace::create());

  ProcessSpec command = TRY(cli_command(*program));
  // Comes before apply_ai_home_env because it replaces the environment outright and would wipe
  // what that call sets.
  if (id == "claude") TRY_STATUS(claude_api_env(command));
  TRY_STATUS(apply_ai_home_env(runtime, command, id));
  command.cwd = workspace.path();
  if (id == "claude") {
    append_args(command, kClaudeArgs);
  } else if (id == "codex") {
    append_args(command, kCodexArgs);
    command.args.emplace_back("-");
  } else {
    // Any id other than claude or codex lands here, so a new CLI needs its own branch both here
    // and where the reply is read.
    append_args(command, kGeminiArgs);
    auto folder = gemini_policy_dir();
    if (!folder) return fail("Could not prepare the Gemini CLI tool policy.");
    GeminiPolicy policy = TRY(prepare_gemini_policy(*folder, /*agent_run=*/false));
    command.args.insert(command.args.end(), policy.args.begin(), policy.args.end());
    for (auto& [name, value] : policy.env) command.env->set(name, value);
  }
  // Done after the last step that sets variables, so none of them can bring it back.
  command.env->unset("QUILLMERE_SESSION_REPORT");

  CliRunOutput run = TRY(run_cli_with_timeout(std::move(command), std::move(prompt), std::chrono::seconds(90)));
  if (!run.success) {
    // Both streams are searched for Gemini, since the limit words may be in either.
    if (id == "gemini") return fail(gemini_failure_message(run.stdout_text + "\n" + run.stderr_text));
    return fail(cli_failure_message(run.stdout_text));
  }
  std::string reply;
  if (id == "claude") reply = TRY(claude_reply(run.stdout_text));
  else if (id == "codex") reply = codex_reply(run.stdout_text);
  else reply = TRY(gemini_reply(run.stdout_text));
  // A view into reply, so it is copied into a new string on return.
  std::string_view trimmed = trim_unicode_white_space(reply);
  if (trimmed.empty() || trimmed.size() > kMaxReplyBytes) return fail(kEmptyOrOversized);
  return std::string(trimmed);
}

}  // namespace qm::integrations
