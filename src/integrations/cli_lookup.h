#pragma once
// Finding agent programs by name: on PATH, then in the folders where the usual
// per-user installers put them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::integrations {

// The home folder of the CLI search folders joined with a relative folder:
// USERPROFILE when set (even empty), else HOME, else the relative folder alone.
std::filesystem::path join_home(std::string_view relative);

// True for a regular file (links followed) with an execute bit.
bool is_executable_file(const std::filesystem::path& path);

// The first executable file named `name` in the folders of a PATH-format value
// (":"-separated, empty entries skipped), or nothing. Only bare names are looked
// up: a name with a "/" or an empty name finds nothing.
std::optional<std::filesystem::path> find_executable_in(std::string_view name, std::string_view path_value);

// The agent CLI named `command`: the process PATH first, then ~/.local/bin,
// ~/.cargo/bin, ~/.bun/bin and $APPDATA/npm (when APPDATA is set). In those
// folders the name with ".exe", ".cmd", ".ps1" and then bare is tried; the folder
// order wins over the suffix order. Relative folders (no home folder) are
// skipped. Nothing when no candidate exists.
std::optional<std::filesystem::path> find_cli_executable(std::string_view command);

// The PATH with which agent CLIs are found and started: the process PATH
// (entries kept as they are, duplicates included), then those of ~/.local/bin,
// ~/.claude/local, ~/.bun/bin, ~/.npm-global/bin, ~/.volta/bin, ~/.yarn/bin,
// $NPM_CONFIG_PREFIX/bin, $PNPM_HOME, $VOLTA_HOME/bin and $NVM_BIN that are
// absolute, existing folders. A folder whose name holds ":" cannot be listed;
// the process PATH is then answered unchanged.
std::string cli_search_path();

// The first executable named `name` on cli_search_path(), or nothing.
std::optional<std::filesystem::path> find_on_cli_search_path(std::string_view name);

}  // namespace qm::integrations
