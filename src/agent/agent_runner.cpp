/*
 * Finds the agent on disk and works out the command that starts it. A list of candidate paths is
 * built as plain text, probed in order until one is a regular file, and the result decides the
 * runner. A native program starts itself, while a script goes to bun, then to node, and finally to
 * the bare name "bun" if neither is on PATH.
 */
#include "agent/agent_runner.h"

#include <unistd.h>

#include <array>
#include <optional>

#include "core/paths.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/process.h"

namespace qm::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPlainName = "quillmere-agent";
// Joined by the preprocessor, so QUILLMERE_TARGET_TRIPLE must be defined as a quoted string
// literal.
constexpr const char* kSidecarName = "quillmere-agent-" QUILLMERE_TARGET_TRIPLE;
// The native project folder of a source tree (candidate 4).
constexpr const char* kNativeProjectFolder = "native";

// Called only in the development blocks below; without the attribute other builds could warn about
// an unused function.
[[maybe_unused]] std::string current_folder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Pieces are added as they are ("src/agent/core" keeps its slashes); nothing is normalised.
std::string join(std::string base, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    // No slash is added to an empty base, so the result stays relative: "" with "a" and "b" gives
    // "a/b", not "/a/b".
    if (!base.empty() && base.back() != '/') base += '/';
    base += piece;
  }
  return base;
}

// Only the text is lowered, so the suffix must be passed in lower case. The size test keeps the
// subtraction from wrapping around.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::optional<std::string> find_on_path(std::string_view name) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  return find_executable(name, *path);
}

}  // namespace

fw::json agent_runner_json(const AgentRunner& runner) {
  fw::json out = fw::json::object();
  out["agentPath"] = runner.agent_path;
  out["runnerPath"] = runner.runner_path;
  out["name"] = runner.name;
  out["args"] = runner.args;
  return out;
}

bool is_agent_script(std::string_view path) { return ends_with_ascii_ci(path, ".js") || ends_with_ascii_ci(path, ".ts"); }

// The order is the priority: native programs, then the built cli.js, then the cli.ts source. There
// are 5 candidates normally and 10 in a development build.
std::vector<std::string> agent_path_candidates() {
  const auto exe_dir = executable_dir();
  const std::string exe = exe_dir ? exe_dir->string() : std::string();
  std::vector<std::string> out;
  out.push_back(join(exe, {kPlainName}));
  out.push_back(join(exe, {"binaries", kSidecarName}));
  out.push_back(join(exe, {"..", "..", "binaries", kSidecarName}));
#if QUILLMERE_DEV_AGENT_RUNNER
  const std::string cwd = current_folder();
  out.push_back(join(cwd, {kNativeProjectFolder, "binaries", kSidecarName}));
  out.push_back(join(cwd, {"src/agent/core", "dist", "cli.js"}));
  out.push_back(join(cwd, {"..", "src/agent/core", "dist", "cli.js"}));
#endif
  out.push_back(join(exe, {"..", "..", "src/agent/core", "dist", "cli.js"}));
#if QUILLMERE_DEV_AGENT_RUNNER
  out.push_back(join(cwd, {"src/agent/core", "src", "cli.ts"}));
  out.push_back(join(cwd, {"..", "src/agent/core", "src", "cli.ts"}));
#endif
  out.push_back(join(exe, {"..", "..", "src/agent/core", "src", "cli.ts"}));
  return out;
}

Result<std::string> resolve_agent_path() {
  const auto candidates = agent_path_candidates();
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // Resolves ".." and links, and fails for a path that does not exist, which simply moves on to
    // the next candidate.
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) continue;
    if (!fs::is_regular_file(canonical, ec) || ec) continue;
    std::string text = canonical.string();
    // This ends the search with an error; later candidates are not tried.
    if (!is_valid_utf8(text)) return fail("non-utf8 path");
    return text;
  }
  std::string tried;
  for (const std::string& candidate : candidates) {
    // Left out so that the message itself stays valid UTF-8.
    if (!is_valid_utf8(candidate)) continue;
    if (!tried.empty()) tried += ", ";
    tried += candidate;
  }
  return fail("quillmere-agent CLI not found. Tried: " + tried);
}

Result<AgentRunner> resolve_agent_runner() {
  std::string path = TRY(resolve_agent_path());
  if (!is_agent_script(path)) return AgentRunner{path, path, "quillmere-agent", {}};
  const bool typescript = path.ends_with(".ts");
  if (auto bun = find_on_path("bun")) {
    // A path that is not UTF-8 is replaced by the bare name, which agent_launch_env will not match
    // because it is not absolute.
    return AgentRunner{path, is_valid_utf8(*bun) ? *bun : "bun", "bun", {}};
  }
  if (auto node = find_on_path("node")) {
    std::vector<std::string> args;
    // Node needs this flag to run TypeScript; bun runs it directly.
    if (typescript) args.emplace_back("--experimental-strip-types");
    return AgentRunner{path, is_valid_utf8(*node) ? *node : "node", "node", std::move(args)};
  }
  // Left for the launcher to find; not an error here.
  return AgentRunner{path, "bun", "bun", {}};
}

}  // namespace qm::agent
