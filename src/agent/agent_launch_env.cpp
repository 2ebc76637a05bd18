/*
 * Decides whether a process about to start may receive the agent's credentials, and returns them
 * as environment variables. The program must be the resolved runner, the arguments must begin with
 * the runner's own prefix, and the rest must pass the option check. Only then is a source picked:
 * Codex, Gemini CLI or the API key. A failed check returns before any credential is fetched.
 */
#include "agent/agent_launch_env.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/agent_runner.h"
#include "agent/provider_config.h"

namespace qm::agent {
namespace fs = std::filesystem;

namespace {

struct AgentOption {
  std::string_view name;
  bool takes_value;
};

// The complete list of accepted options: an argument missing here makes the launch fail, so a new
// agent option must be added with the right takes_value.
constexpr AgentOption kOptions[] = {
    {"--sidecar", false}, {"--scheduled", false}, {"--codex", false},      {"--gemini", false},
    {"--model", true},    {"--profile", true},    {"--session-id", true},
};

const AgentOption* find_option(std::string_view arg) {
  for (const auto& o : kOptions)
    if (o.name == arg) return &o;
  return nullptr;
}

// Absolute paths only, resolved through every link; nothing for anything else.
std::optional<fs::path> canonical_absolute(const std::string& path) {
  // Checked before fs::canonical, which would resolve a relative path against the current folder.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// Runs a back-end body on this thread (already a blocking-pool thread for
// every caller); an escaping exception reads as a failed background task.
Result<std::optional<EnvMap>> run_backend(Result<std::optional<EnvMap>> (*body)()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(std::string("background task failed: ") + e.what());
  } catch (...) {
    return fail("background task failed");
  }
}

}  // namespace

bool valid_agent_arguments(const std::vector<std::string>& part) {
  if (part.empty() || !has_arg(part, "--sidecar")) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    const AgentOption* option = find_option(part[i]);
    if (!option) return false;
    if (!option->takes_value) continue;
    if (i + 1 >= part.size()) return false;
    // Steps over the value so that it is not looked up as an option: in "--sidecar --model m1",
    // "m1" is taken together with "--model". An empty value passes. One starting with "-" does
    // not, so a later has_arg match on "--codex" is a real option and not another option's value.
    const std::string& value = part[++i];
    if (!value.empty() && value.front() == '-') return false;
  }
  return true;
}

Result<EnvMap> agent_launch_env(const std::string& program, const std::vector<std::string>& args) {
  AgentRunner runner = TRY(resolve_agent_runner());
  auto wanted = canonical_absolute(runner.runner_path);
  auto given = canonical_absolute(program);
  // Two unresolvable paths do not count as equal. A runner given as the bare name "bun" is refused
  // here as well, since it is not absolute.
  if (!wanted || !given || *wanted != *given) return fail(kNotTheRunner);

  std::vector<std::string> prefix = runner.args;
  // For a script the prefix ends with its path, as in "--experimental-strip-types", "/x/cli.ts";
  // for a native agent it is empty.
  if (runner.agent_path.ends_with(".js") || runner.agent_path.ends_with(".ts")) prefix.push_back(runner.agent_path);
  // At least one argument must follow the prefix. The size test also has to come first, because
  // std::equal would otherwise read past the end of args.
  if (args.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), args.begin()))
    return fail(kInvalidLaunchArgs);
  if (!valid_agent_arguments({args.begin() + static_cast<std::ptrdiff_t>(prefix.size()), args.end()}))
    return fail(kInvalidLaunchArgs);

  if (has_arg(args, "--codex")) {
    auto env = TRY(run_backend(&codex_agent_env));
    // The arguments ask for Codex but the current settings do not, so the launch stops instead of
    // falling back to the API key.
    if (!env) return fail("Codex is no longer selected. Verify it in AI providers.");
    return std::move(*env);
  }
  if (has_arg(args, "--gemini")) {
    auto env = TRY(run_backend(&gemini_agent_env));
    if (!env) return fail("Gemini CLI is no longer selected. Verify it in AI providers.");
    return std::move(*env);
  }
  AgentEnvInfo info = TRY(resolve_agent_provider());
  if (!info.api_key) return fail("Configure an API key in AI providers before starting the agent.");
  return EnvMap{{"QUILLMERE_AGENT_API_KEY", *info.api_key}, {"QUILLMERE_AGENT_KEY_ENV", info.api_key_env}};
}

}  // namespace qm::agent
