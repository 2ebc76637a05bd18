#include "git/git_ignore.h"

#include <mutex>

#include "core/unicode_text.h"
#include "git/git_runner.h"
#include "git/repo_paths.h"
#include "platform/private_files.h"

namespace qm::git {
namespace {

// Two calls on one target must not both pass the duplicate check before either appends.
std::mutex ignore_append_mutex;

std::filesystem::path ignore_target(const std::filesystem::path& top, bool local) {
  if (!local) return top / ".gitignore";
  auto where = run_git(top, {"rev-parse", "--git-path", "info/exclude"});
  if (where) {
    std::string_view trimmed = trim_unicode_white_space(*where);
    if (!trimmed.empty()) {
      std::filesystem::path p(trimmed);
      return p.is_absolute() ? p : top / p;
    }
  }
  return top / ".git" / "info" / "exclude";
}

}  // namespace

std::optional<std::string> ignore_pattern(std::string_view relative, bool is_folder) {
  if (relative.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  std::string out = "/";
  for (char c : relative) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  if (out.back() == ' ') out.insert(out.size() - 1, 1, '\\');
  if (is_folder) out.push_back('/');
  return out;
}

bool ignore_text_has(std::string_view text, std::string_view pattern) {
  std::string_view wanted = pattern;
  while (wanted.starts_with('/')) wanted.remove_prefix(1);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    while (line.starts_with('/')) line.remove_prefix(1);
    if (line == wanted) return true;
  }
  return false;
}

Result<std::string> git_ignore(const std::filesystem::path& root, const std::filesystem::path& path, bool local) {
  auto top = find_repo_root(root);
  if (!top) return fail("Not a git repository");
  auto relative = strip_root(*top, path);
  if (!relative) return fail("Path is outside the repository");
  const std::string rel = to_lossy_utf8(relative->native());
  if (!is_inside_relative_path(rel)) return fail("Path is outside the repository");
  if (!ignore_pattern(rel, false)) return fail("Path cannot be written as an ignore pattern.");
  std::error_code ec;
  const std::string pattern = *ignore_pattern(rel, std::filesystem::is_directory(path, ec));

  if (run_git(*top, {"ls-files", "--error-unmatch", "--", rel}))
    return fail(rel + " is tracked by git \u2014 ignoring it has no effect until it is untracked (git rm --cached)");

  const std::filesystem::path target = ignore_target(*top, local);
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }

  std::lock_guard lock(ignore_append_mutex);
  auto fd = platform::open_regular_for_append(target);
  if (!fd) return fail(std::move(fd.error().message));
  // An unreadable target (or one that is not UTF-8) holds no lines to compare.
  constexpr size_t kReadCap = size_t{64} << 20;
  auto content = platform::read_up_to(fd->get(), kReadCap);
  const bool whole = content && content->size() < kReadCap;
  if (whole && is_valid_utf8(*content) && ignore_text_has(*content, pattern))
    return fail(pattern + " is already ignored");
  // The new pattern starts a line of its own; where the end was not read, a
  // blank line is the safe side.
  bool needs_lf;
  if (whole) needs_lf = !content->empty() && content->back() != '\n';
  else needs_lf = std::filesystem::file_size(target, ec) > 0 || ec;
  std::string line = (needs_lf ? "\n" : "") + pattern + "\n";
  TRY_STATUS(platform::write_all(fd->get(), line));
  return pattern;
}

}  // namespace qm::git
