#pragma once
// The folder of the command-line launcher installed beside the program.
#include <filesystem>
#include <optional>

namespace qm::shell {

// "bin" beside the running executable when it holds the launcher file
// "quillmere"; nothing otherwise. Computed on first use and kept for the life
// of the process (concurrent first callers wait for the one lookup).
std::optional<std::filesystem::path> find_cli_bin_dir();

// The lookup that find_cli_bin_dir makes once, for a given executable folder.
std::optional<std::filesystem::path> cli_bin_dir_beside(const std::optional<std::filesystem::path>& exe_dir);

// Start-up's warm-up thread body: makes the first terminal launch find the answer ready.
void warm_cli_bin_dir();

}  // namespace qm::shell
