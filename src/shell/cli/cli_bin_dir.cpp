/*
 * Finds the `bin` folder beside the running program, provided it holds a regular file named
 * `quillmere`.
 */
#include "shell/cli/cli_bin_dir.h"

#include "core/paths.h"

namespace qm::shell {

std::optional<std::filesystem::path> cli_bin_dir_beside(const std::optional<std::filesystem::path>& exe_dir) {
  if (!exe_dir || exe_dir->empty()) return std::nullopt;
  std::filesystem::path bin = *exe_dir / "bin";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(bin / "quillmere", ec)) return std::nullopt;
  return bin;
}

std::optional<std::filesystem::path> find_cli_bin_dir() {
  // Looked up once, on the first call; the result, even an empty one, is kept until exit.
  static const std::optional<std::filesystem::path> dir = cli_bin_dir_beside(executable_dir());
  return dir;
}

void warm_cli_bin_dir() { (void)find_cli_bin_dir(); }

}  // namespace qm::shell
