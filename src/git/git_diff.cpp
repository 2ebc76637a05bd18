/*
 * Picks the git diff command for one path and returns its output as valid UTF-8. Success is judged
 * by standard error and not by the exit code, because "diff --no-index" exits with 1 when the
 * files merely differ.
 */
#include "git/git_diff.h"

#include "core/unicode_text.h"
#include "git/git_runner.h"
#include "git/repo_paths.h"

namespace qm::git {

std::optional<std::string> diff_error_line(std::string_view err) {
  const std::string text = to_lossy_utf8(err);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = trim_unicode_white_space(line);
    if (line.starts_with("usage:")) return std::string(line);
    // Repeated prefixes are stripped, "fatal:" before "error:": "fatal: error: x" gives "x", while
    // "error: fatal: x" gives "fatal: x". Lines of other kinds, such as warnings, are passed over.
    if (line.starts_with("fatal:") || line.starts_with("error:")) {
      while (line.starts_with("fatal: ")) line.remove_prefix(7);
      while (line.starts_with("error: ")) line.remove_prefix(7);
      return std::string(line);
    }
  }
  return std::nullopt;
}

Result<std::string> git_diff(const std::filesystem::path& root, const std::string& path, const std::string& kind) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  if (!is_inside_relative_path(path)) return fail("Path is outside the repository");
  std::vector<std::string> args;
  if (kind == "staged") {
    args = {"diff", "--cached", "--", path};
  } else if (kind == "untracked") {
    // "--no-index" reads any file it is given: the file's folder must resolve inside the repository.
    if (!parent_resolves_inside(*top, path)) return fail("Path is outside the repository");
    // With /dev/null as the old side, the whole file shows as added.
    args = {"diff", "--no-index", "--", "/dev/null", path};
  } else {
    args = {"diff", "--", path};
  }
  auto raw = TRY(spawn_git(*top, args));
  if (auto error = diff_error_line(raw.err)) return fail(std::move(*error));
  return to_lossy_utf8(raw.out);
}

}  // namespace qm::git
