/*
 * Turns a bare program name into the path of an executable file by testing folders in a fixed
 * order and taking the first hit. One scan over a ":"-separated list serves both the process PATH
 * and the longer list that cli_search_path() builds, while find_cli_executable tries its own
 * folders and suffixes after the PATH scan. Nothing is stored here between calls, and a failed
 * search is an empty result, not an error.
 */
#include "integrations/cli_lookup.h"

#include <array>
#include <vector>

#include "core/paths.h"

namespace qm::integrations {

namespace fs = std::filesystem;

fs::path join_home(std::string_view relative) {
  std::optional<std::string> home = env_var("USERPROFILE");
  if (!home) home = env_var("HOME");
  if (!home || home->empty()) return fs::path(relative);
  return fs::path(*home) / relative;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // One bit of the three is enough; it need not be the one that applies to this process.
  return (st.permissions() & any_exec) != fs::perms::none;
}

std::optional<fs::path> find_executable_in(std::string_view name, std::string_view path_value) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    size_t colon = path_value.find(':');
    // Without a further colon the count is npos and takes the rest: "/a::/b" gives "/a", an empty
    // entry and "/b".
    std::string_view dir = path_value.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_cli_executable(std::string_view command) {
  if (auto path = env_var("PATH")) {
    if (auto found = find_executable_in(command, *path)) return found;
  }
  // find_executable_in refuses such names itself, but the loop below joins the name to its folders
  // directly and needs its own check. An empty name would otherwise look for a file called ".exe".
  if (command.empty() || command.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<fs::path> folders = {join_home(".local/bin"), join_home(".cargo/bin"), join_home(".bun/bin")};
  if (auto appdata = env_var("APPDATA")) folders.push_back(fs::path(*appdata) / "npm");
  static constexpr std::array<std::string_view, 4> kSuffixes = {".exe", ".cmd", ".ps1", ""};
  for (const fs::path& folder : folders) {
    // Without a home folder these would resolve against the working folder.
    if (!folder.is_absolute()) continue;
    for (std::string_view suffix : kSuffixes) {
      fs::path candidate = folder / (std::string(command) + std::string(suffix));
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string cli_search_path() {
  std::string path = env_var("PATH").value_or("");
  std::vector<fs::path> extra = {join_home(".local/bin"),  join_home(".claude/local"), join_home(".bun/bin"),
                                 join_home(".npm-global/bin"), join_home(".volta/bin"), join_home(".yarn/bin")};
  if (auto v = env_var("NPM_CONFIG_PREFIX")) extra.push_back(fs::path(*v) / "bin");
  if (auto v = env_var("PNPM_HOME")) extra.push_back(fs::path(*v));
  if (auto v = env_var("VOLTA_HOME")) extra.push_back(fs::path(*v) / "bin");
  if (auto v = env_var("NVM_BIN")) extra.push_back(fs::path(*v));
  std::string out = path;
  for (const fs::path& folder : extra) {
    std::error_code ec;
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) continue;
    // Folders already appended to `out` are dropped too.
    if (folder.native().find(':') != std::string::npos) return path;
    // An empty PATH gets no leading colon, since an empty entry conventionally means the working
    // folder.
    if (!out.empty()) out += ':';
    out += folder.native();
  }
  return out;
}

std::optional<fs::path> find_on_cli_search_path(std::string_view name) {
  return find_executable_in(name, cli_search_path());
}

}  // namespace qm::integrations
