/*
 * Adds one path to .gitignore or to the repository's exclude file as a pattern anchored at the top
 * folder. git_ignore first checks that the path lies inside, can be written as a pattern and is
 * untracked. Then, under a mutex, it opens the target, looks for the same pattern and appends.
 * Reading and writing use one descriptor, so both concern the same file; the mutex orders calls
 * within this process only.
 */
#include "git/git_ignore.h"

#include <mutex>

#include "core/unicode_text.h"
#include "git/git_runner.h"
#include "git/repo_paths.h"
#include "platform/folder_fd.h"
#include "platform/fs_at.h"
#include "platform/private_files.h"

namespace qm::git {
namespace {

// Two calls on one target must not both pass the duplicate check before either appends.
std::mutex ignore_append_mutex;

std::filesystem::path ignore_target(const std::filesystem::path& top, bool local) {
  if (!local) return top / ".gitignore";
  // Git is asked because in a linked worktree ".git" is a file and the exclude file lies in the
  // main repository's Git folder. The fixed path below is the fallback.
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

// Normalizing removes "." and ".." by text alone, so that two paths can be compared by prefix;
// links are not resolved.
std::filesystem::path absolute_in(const std::filesystem::path& top, std::string_view shown) {
  std::filesystem::path p{std::string(trim_unicode_white_space(shown))};
  return (p.is_absolute() ? p : top / p).lexically_normal();
}

// The exclude file opened below the repository's git folder, every folder on
// the way created or entered without following a link: a ".git/info" that is a
// link must not carry our line into a folder outside the repository.
Result<UniqueFd> open_exclude_file(const std::filesystem::path& top, const std::filesystem::path& target) {
  auto common = run_git(top, {"rev-parse", "--git-common-dir"});
  const std::filesystem::path git_dir = common && !trim_unicode_white_space(*common).empty()
                                            ? absolute_in(top, *common)
                                            : (top / ".git").lexically_normal();
  auto below = strip_root(git_dir, target.lexically_normal());
  if (!below || !is_inside_relative_path(below->generic_string()))
    return fail("The exclude file lies outside the repository's Git folder.");
  auto dir = TRY(platform::open_folder(git_dir));
  std::vector<std::string> parts;
  for (const auto& part : *below) parts.push_back(part.string());
  // Stops before the last part, which is the file: for "info/exclude" only "info" is made and
  // entered. Each folder is opened from the descriptor of the one before it.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    TRY_STATUS(platform::make_folder_at(dir.get(), parts[i], 0755));
    auto next = platform::open_folder_at(dir.get(), parts[i]);
    if (!next) return fail("The exclude file lies outside the repository's Git folder: " + parts[i] +
                           " is not a folder of its own.");
    dir = std::move(*next);
  }
  return platform::open_regular_for_append_at(dir.get(), parts.back());
}

}  // namespace

// The leading "/" ties the pattern to the top folder and also keeps a first "#" or "!" from having
// its special meaning. Glob characters are escaped: "a*.txt" gives "/a\*.txt". A line break or NUL
// cannot stand in a pattern line, so such a path gives none.
std::optional<std::string> ignore_pattern(std::string_view relative, bool is_folder) {
  if (relative.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  std::string out = "/";
  for (char c : relative) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  // Git drops trailing spaces unless they are escaped. This must come before the folder's slash,
  // while the space is still last.
  if (out.back() == ' ') out.insert(out.size() - 1, 1, '\\');
  if (is_folder) out.push_back('/');
  return out;
}

// Compares text and not meaning: "build/" counts as "/build/", but "*.log" does not count as
// "/a.log".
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
  // Only the characters of the path can make the result empty, not the folder flag, so the
  // dereference below has a value.
  if (!ignore_pattern(rel, false)) return fail("Path cannot be written as an ignore pattern.");
  std::error_code ec;
  const std::string pattern = *ignore_pattern(rel, std::filesystem::is_directory(path, ec));

  // Succeeds only when the path matches something in the index; a folder that holds a tracked file
  // is refused too.
  if (run_git(*top, {"ls-files", "--error-unmatch", "--", rel}))
    return fail(rel + " is tracked by git \u2014 ignoring it has no effect until it is untracked (git rm --cached)");

  const std::filesystem::path target = ignore_target(*top, local);
  // The exclude file's folders are left to open_exclude_file, which does not follow links.
  if (!local && target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }

  std::lock_guard lock(ignore_append_mutex);
  auto fd = local ? open_exclude_file(*top, target) : platform::open_regular_for_append(target);
  if (!fd) return fail(std::move(fd.error().message));
  // An unreadable target (or one that is not UTF-8) holds no lines to compare.
  constexpr size_t kReadCap = size_t{64} << 20;
  auto content = platform::read_up_to(fd->get(), kReadCap);
  // A read that fills the 64 MiB cap may have stopped early, so it counts as incomplete and the
  // duplicate check is skipped.
  const bool whole = content && content->size() < kReadCap;
  if (whole && is_valid_utf8(*content) && ignore_text_has(*content, pattern))
    return fail(pattern + " is already ignored");
  // The new pattern starts a line of its own; where the end was not read, a
  // blank line is the safe side.
  bool needs_lf;
  // Without the line feed, a last line "*.o" and the pattern "/a" would run together as "*.o/a".
  if (whole) needs_lf = !content->empty() && content->back() != '\n';
  else {
    auto st = platform::stat_fd(fd->get());
    needs_lf = !st || st->st_size > 0;
  }
  std::string line = (needs_lf ? "\n" : "") + pattern + "\n";
  // The file is open for appending, so the line lands at the end wherever the read stopped.
  TRY_STATUS(platform::write_all(fd->get(), line));
  return pattern;
}

}  // namespace qm::git
