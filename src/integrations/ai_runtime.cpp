/*
 * Turns a service's stored runtime, an optional binary path and an optional configuration folder,
 * into values a command can use. A folder comes from the user's choice, then the service's
 * environment variable, then the home folder. Binaries are resolved to a program or a script entry
 * that can be run, and shell launchers are traced to their npm entry. validate_ai_runtime applies
 * the same resolvers before a runtime is saved, so bad settings fail there.
 */
#include "integrations/ai_runtime.h"

#include <fstream>
#include <system_error>

#include "core/paths.h"
#include "integrations/agent_folders.h"
#include "integrations/cli_lookup.h"
#include "integrations/cli_paths.h"

namespace qm::integrations {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUseAbsolute = "Use an absolute path or ~/ for the configuration folder.";

// Slashes and spaces are left out, so both bin/codex and "codex --help" are refused as command
// names.
bool is_command_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// An ELF program or a "#!" script that we may execute.
bool is_runnable_file(const fs::path& path) {
  if (!is_executable_file(path)) return false;
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  std::string_view got(head, static_cast<size_t>(in.gcount()));
  // The view covers only the bytes read, so a shorter file cannot match by way of the zeroed
  // buffer. The literal is split because E would otherwise be read as another hex digit of the
  // escape.
  return got == "\x7f" "ELF" || got.starts_with("#!");
}

}  // namespace

Result<fs::path> expand_home_path(std::string_view text) {
  fs::path out;
  if (text == "~" || text.starts_with("~/")) {
    auto home = detect_home();
    if (!home) return fail(kUseAbsolute);
    // The slash is removed along with the tilde, since joining an absolute path would replace the
    // home folder. With home /home/me, ~/x gives /home/me/x.
    out = text == "~" ? *home : *home / fs::path(std::string(text.substr(2)));
  } else {
    out = fs::path(std::string(text));
  }
  // Empty text, relative paths and forms such as ~name, which are not expanded, all end here.
  if (!out.is_absolute()) return fail(kUseAbsolute);
  return out;
}

// Both the folder itself and its parent are accepted: /data/work gives /data/work/.gemini, and
// /data/.gemini stays as it is.
fs::path gemini_config_folder(const fs::path& path) {
  if (path.filename() == ".gemini") return path;
  return path / ".gemini";
}

Result<fs::path> ai_home_dir(const AiRuntime& runtime, std::string_view id) {
  std::string chosen = TRY(clean_path_input(runtime.home_path));
  if (id == "gemini") {
    if (!chosen.empty()) return gemini_config_folder(TRY(expand_home_path(chosen)));
    fs::path folder = gemini_home_dir(detect_home().value_or(fs::path()), process_env());
    // No home folder and no usable GEMINI_CLI_HOME: never the working folder's.
    if (!folder.is_absolute()) return fail(kUseAbsolute);
    return folder;
  }
  if (!chosen.empty()) return expand_home_path(chosen);
  // The one folder resolver of the hooks, the MCP entries and the cleanup: an
  // empty or relative value would land in the working folder (the project).
  const char* variable = id == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
  if (auto value = agent_folder_var(process_env(), variable)) return *value;
  auto home = detect_home();
  if (!home) return fail(kUseAbsolute);
  return *home / (id == "codex" ? ".codex" : ".claude");
}

Status apply_ai_home_env(const AiRuntime& runtime, ProcessSpec& command, std::string_view id) {
  // Starting from the current environment keeps the inherited variables; the one set below is
  // added to them.
  if (!command.env) command.env = Environment::current();
  if (id == "gemini") {
    fs::path folder = TRY(ai_home_dir(runtime, id));
    // GEMINI_CLI_HOME names the folder that contains .gemini, so a choice of /data/work resolves
    // to /data/work/.gemini and is handed over as /data/work.
    fs::path parent = folder.has_parent_path() ? folder.parent_path() : folder;
    command.env->set("GEMINI_CLI_HOME", parent.string());
    return {};
  }
  // Without a chosen folder Codex and Claude keep the environment as it is, whereas Gemini's
  // variable is set in either case.
  if (runtime.home_path.empty()) return {};
  fs::path folder = TRY(ai_home_dir(runtime, id));
  command.env->set(id == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR", folder.string());
  return {};
}

Result<std::optional<fs::path>> resolve_ai_binary(const AiRuntime& runtime, std::string_view id) {
  if (!is_ai_service_id(id)) return fail("Unknown AI integration.");
  std::string text = TRY(clean_path_input(runtime.binary_path));
  if (text.empty()) return default_ai_cli_path(id);
  fs::path path;
  if (text.starts_with('/') || (text.size() > 1 && text.starts_with("~/"))) {
    path = TRY(expand_home_path(text));
  } else {
    // Text that is not an absolute or ~/ path must be a single command name, which is then looked
    // up on the CLI search path.
    for (char c : text)
      if (!is_command_name_char(c)) return fail("Use an executable path or command name, not a shell command or arguments.");
    auto found = find_on_cli_search_path(text);
    if (!found) return fail("CLI command not found on PATH. Use its full executable path.");
    path = *found;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail("CLI executable not found at this path.");
  if (is_script_extension(path)) {
    // The entry behind the launcher is returned, so the shell script itself is not what gets run.
    auto entry = resolve_npm_launcher(path, expected_npm_entries(id));
    if (!entry) return fail("Unsupported shell launcher. Select the CLI executable instead.");
    // The command is built only to see whether it can be; its error is passed on and the result
    // dropped.
    TRY(cli_command(*entry));
    return std::optional<fs::path>(*entry);
  }
  // Node scripts are handled before the last test because they need not be ELF files or start with
  // "#!".
  if (is_node_script(path)) {
    TRY(cli_command(path));
    return std::optional<fs::path>(path);
  }
  if (!is_runnable_file(path)) return fail("Selected file is not an executable CLI.");
  return std::optional<fs::path>(path);
}

Status validate_ai_runtime(AiRuntime& runtime, std::string_view id) {
  // The cleaned paths are written back to the caller's runtime, and stay there even if a later
  // check fails.
  runtime.binary_path = TRY(clean_path_input(runtime.binary_path));
  runtime.home_path = TRY(clean_path_input(runtime.home_path));
  // Only failure matters here: the resolved path is dropped and the user's own text is kept.
  TRY(resolve_ai_binary(runtime, id));
  if (!runtime.home_path.empty()) {
    fs::path folder = TRY(ai_home_dir(runtime, id));
    std::error_code ec;
    // For Gemini the .gemini folder itself must exist, so choosing /data/work fails without
    // /data/work/.gemini.
    if (!fs::is_directory(folder, ec)) return fail("Configuration folder not found. Select the existing provider folder.");
  }
  return {};
}

}  // namespace qm::integrations
