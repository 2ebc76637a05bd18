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
// order wins over the suffix order. Nothing when no candidate exists.
std::optional<std::filesystem::path> find_cli_executable(std::string_view command);

}  // namespace qm::integrations
