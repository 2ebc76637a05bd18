/*
 * Writes the policy text for a Gemini CLI run to disk and returns the arguments and environment
 * that point the command at it. prepare_gemini_policy picks one of two policy files by agent_run,
 * stores it through write_policy_file, then decides whether a settings file goes with it. A failed
 * write ends the call, so a caller gets no arguments naming a file that could not be written.
 */
#include "integrations/gemini_policy.h"

#include <system_error>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "platform/outside_file.h"

namespace qm::integrations {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDenyAll =
    "# Managed by Quillmere for its own Gemini CLI runs.\n"
    "[[rule]]\n"
    "toolName = \"*\"\n"
    "decision = \"deny\"\n"
    "priority = 0\n"
    "denyMessage = \"Quillmere runs Gemini CLI without shell, web or MCP tools.\"\n";

// Starts with a line break because it is appended straight after kDenyAll. Its priority of 500
// against 0 is what lets the listed tools past the catch-all rule.
constexpr std::string_view kAllow =
    "\n"
    "[[rule]]\n"
    "toolName = [\"list_directory\", \"read_file\", \"read_many_files\", \"glob\", \"grep_search\", "
    "\"search_file_content\", \"replace\", \"write_file\", \"write_todos\", \"activate_skill\", \"update_topic\"]\n"
    "decision = \"allow\"\n"
    "priority = 500\n";

constexpr std::string_view kSystemSettings = "{ \"hooksConfig\": { \"enabled\": false } }\n";

constexpr const char* kCouldNotPrepare = "Could not prepare the Gemini CLI tool policy.";
}  // namespace

std::string_view gemini_deny_all_policy() { return kDenyAll; }
std::string gemini_agent_policy() { return std::string(kDenyAll) + std::string(kAllow); }
std::string_view gemini_system_settings() { return kSystemSettings; }

std::optional<fs::path> gemini_policy_dir() {
  auto home = detect_home();
  if (!home) return std::nullopt;
  return *home / ".orvel" / "agent" / "gemini";
}

Status write_policy_file(const fs::path& path, std::string_view content) {
  // A file that cannot be read, is not UTF-8 or differs in content falls through to the write
  // below.
  if (auto existing = platform::read_outside_file(path); existing && is_valid_utf8(*existing) && *existing == content) return {};
  if (!path.has_parent_path()) return fail("Invalid Gemini CLI policy folder.");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(kCouldNotPrepare);
  if (!atomic_write_file(path, content, {.links = LinkPolicy::write_through})) return fail(kCouldNotPrepare);
  return {};
}

Result<GeminiPolicy> prepare_gemini_policy(const fs::path& folder, bool agent_run, const fs::path& machine_settings) {
  fs::path policy = folder / (agent_run ? "agent-policy.toml" : "draft-policy.toml");
  TRY_STATUS(write_policy_file(policy, agent_run ? gemini_agent_policy() : std::string(kDenyAll)));
  GeminiPolicy out;
  std::error_code ec;
  // An existing choice by the user or the machine wins, and out.env then stays empty. The
  // error_code form keeps a failed lookup from throwing.
  if (!env_var("GEMINI_CLI_SYSTEM_SETTINGS_PATH") && !fs::exists(fs::status(machine_settings, ec))) {
    fs::path settings = folder / "system-settings.json";
    TRY_STATUS(write_policy_file(settings, kSystemSettings));
    out.env.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", to_lossy_utf8(settings.native()));
  }
  out.args = {"--admin-policy", to_lossy_utf8(policy.native())};
  return out;
}

}  // namespace qm::integrations
