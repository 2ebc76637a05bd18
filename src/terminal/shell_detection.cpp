/*
 * Gathers candidate shells in order of preference, drops repeated launches and turns what is left
 * into JSON. default_shell supplies the first candidate, then each fixed name is looked up on PATH
 * and, failing that, among the lines of the shells file. Every candidate passes through
 * push_detected_shell, so the order of the pushes decides which path of a shell survives. The
 * profiles of one call share one environment snapshot, and no call depends on an earlier one.
 */
#include "terminal/shell_detection.h"

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "framework/json_fwd.h"
#include "integrations/cli_lookup.h"
#include "core/unicode_text.h"
#include "platform/outside_file.h"

namespace qm::terminal {
using fw::json;

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kDetectedShellNames = {"bash", "zsh", "fish", "sh", "nu", "pwsh"};

std::string menu_name(const std::string& path) {
  std::string file = fs::path(path).filename().string();
  if (file == "bash") return "Bash";
  if (file == "zsh") return "Zsh";
  if (file == "fish") return "Fish";
  if (file == "nu") return "Nushell";
  if (file == "pwsh") return "PowerShell 7";
  // A shell without a label of its own, such as sh or a $SHELL of /usr/bin/ksh, appears under its
  // file name.
  return file;
}

// Resolves symbolic links. The error-code form makes a missing file or a link loop come back as
// nothing instead of an exception.
std::optional<fs::path> real_file(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

bool same_launch(const ShellProfile& a, const std::string& path, const std::vector<std::string>& args) {
  if (a.args != args) return false;
  if (a.path == path) return true;
  if (fs::path(a.path).filename() != fs::path(path).filename()) return false;
  // The file system is asked only after the cheap text comparisons. Two paths that do not resolve
  // count as different, so both entries stay.
  auto ra = real_file(a.path), rb = real_file(path);
  return ra && rb && *ra == *rb;
}

// The absolute entries of /etc/shells, in order.
std::vector<std::string> listed_shells(const fs::path& etc_shells) {
  std::vector<std::string> out;
  auto text = platform::read_outside_file(etc_shells);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that remains.
    std::string_view line = trim_unicode_white_space(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // This one test also drops blank lines and "#" comments.
    if (line.starts_with('/')) out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> default_shell() {
  auto shell = env_var("SHELL");
  if (!shell || shell->empty() || !is_valid_utf8(*shell)) return std::nullopt;
  // A bare name such as "fish" is resolved through PATH, so the profile still gets the path of a
  // file.
  if (!shell->starts_with('/')) return find_on_path(*shell);
  if (!integrations::is_executable_file(*shell)) return std::nullopt;
  return *shell;
}

}  // namespace

std::map<std::string, std::string> base_shell_env() {
  std::map<std::string, std::string> env;
  for (const char* name : kInheritedEnvNames) {
    auto value = env_var(name);
    if (value && is_valid_utf8(*value)) env[name] = *value;
  }
  // Set after the loop so that it replaces an inherited TERM and exists even when none was
  // inherited.
  env["TERM"] = "xterm-256color";
  return env;
}

std::optional<std::string> find_on_path(std::string_view name) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  auto found = integrations::find_executable_in(name, *path);
  if (!found) return std::nullopt;
  return to_lossy_utf8(found->native());
}

void push_detected_shell(std::vector<ShellProfile>& list, std::string name, std::string path,
                         std::vector<std::string> args, std::map<std::string, std::string> env) {
  for (const ShellProfile& s : list) {
    if (same_launch(s, path, args)) return;
  }
  list.push_back({std::move(name), std::move(path), std::move(args), std::move(env), false});
}

std::vector<ShellProfile> detect_shell_profiles(const ShellSources& sources) {
  const std::map<std::string, std::string> env = base_shell_env();
  std::vector<ShellProfile> list;
  if (auto shell = default_shell()) push_detected_shell(list, menu_name(*shell), *shell, {}, env);

  const std::vector<std::string> listed = listed_shells(sources.etc_shells);
  for (std::string_view name : kDetectedShellNames) {
    std::optional<std::string> path = find_on_path(name);
    // The listed shells count only while PATH gave nothing, and the first executable one with
    // exactly this file name wins.
    for (size_t i = 0; !path && i < listed.size(); ++i) {
      if (fs::path(listed[i]).filename() == name && integrations::is_executable_file(listed[i])) path = listed[i];
    }
    if (path) push_detected_shell(list, menu_name(*path), *path, {}, env);
  }
  // Pushed entries start as not default, so the mark is set once the order is final. Without a
  // usable $SHELL it falls on the first fixed name that was found.
  if (!list.empty()) list.front().is_default = true;
  return list;
}

json shell_profile_json(const ShellProfile& shell) {
  json env = json::object();
  for (const auto& [k, v] : shell.env) env[k] = v;
  json out = json::object();
  out["name"] = shell.name;
  out["path"] = shell.path;
  out["args"] = shell.args;
  out["env"] = std::move(env);
  out["isDefault"] = shell.is_default;
  return out;
}

Result<json> detect_shells(const ShellSources& sources) {
  json out = json::array();
  for (const ShellProfile& s : detect_shell_profiles(sources)) out.push_back(shell_profile_json(s));
  return out;
}

}  // namespace qm::terminal
