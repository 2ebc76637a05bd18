#pragma once
// Making a launch's path absolute against the folder the launch started in.
#include <filesystem>
#include <optional>

#include "shell/cli/command_line.h"
#include "core/result.h"

namespace qm::shell {

// Answers the arguments with `path` absolute, normalised and existing. Without
// a path, a terminal or an agent gets the launch folder; anything else is
// answered unchanged. A leading "~" or "~/" is expanded only when `home` is
// given. Fails with "No such file or folder: <the path as written>".
Result<LaunchArgs> resolve_launch_path(LaunchArgs args, const std::filesystem::path& launch_folder,
                                       const std::optional<std::filesystem::path>& home);

// Drops "." components; ".." removes the last component unless there is none
// or it is the root. Purely textual.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

}  // namespace qm::shell
