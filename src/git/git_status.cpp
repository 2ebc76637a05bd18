/*
 * Reads a repository's working-tree status and shapes it for the page. The top folder is looked up
 * first, git runs there through spawn_git, and its NUL-separated records become entries; a failure
 * on the way ends up as text in the result's `error`. Only git_status takes the operation lock.
 * That lock is not re-entrant, so a body already holding it has to use read_status or
 * reread_status.
 */
#include "git/git_status.h"

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_runner.h"

namespace qm::git {

GitStatusResult status_failure(std::string error) { return {{}, std::move(error)}; }

fw::json to_json(const GitStatusResult& result) {
  fw::json files = fw::json::array();
  for (const auto& f : result.files) files.push_back(fw::json{{"path", f.path}, {"code", f.code}});
  fw::json out = fw::json::object();
  out["files"] = std::move(files);
  out["error"] = result.error ? fw::json(*result.error) : fw::json(nullptr);
  return out;
}

std::vector<GitStatusEntry> parse_porcelain_status(std::string_view raw, size_t limit) {
  std::vector<GitStatusEntry> out;
  size_t pos = 0;
  // The next non-empty piece, or an empty view at the end.
  auto next_piece = [&]() -> std::string_view {
    while (pos < raw.size()) {
      size_t end = raw.find('\0', pos);
      if (end == std::string_view::npos) end = raw.size();
      std::string_view piece = raw.substr(pos, end - pos);
      // May land one past the end when the last piece has no NUL; the loop condition then stops
      // before `raw` is touched again.
      pos = end + 1;
      if (!piece.empty()) return piece;
    }
    return {};
  };
  for (;;) {
    if (out.size() >= limit) break;
    std::string_view piece = next_piece();
    if (piece.empty()) break;
    // Two letters, a space and at least one path character make the shortest record.
    if (piece.size() < 4) continue;
    std::string_view code = piece.substr(0, 2);
    // The old name must be consumed here or it would be read as a record: "R  new", NUL, "old",
    // NUL gives one entry, path "new", code "R ".
    if (code.find('R') != std::string_view::npos || code.find('C') != std::string_view::npos) (void)next_piece();
    out.push_back({to_lossy_utf8(piece.substr(3)), to_lossy_utf8(code)});
  }
  return out;
}

Result<std::vector<GitStatusEntry>> parse_status(const std::filesystem::path& top) {
  // "-z" leaves paths unquoted; "-uall" lists the files inside untracked folders one by one.
  auto raw = TRY(spawn_git(top, {"status", "--porcelain=v1", "-z", "-uall"}));
  if (raw.exit_code != 0) return fail(first_error_line(raw.err));
  return parse_porcelain_status(raw.out);
}

StatusRead read_status(const std::filesystem::path& folder) {
  auto top = find_repo_root(folder);
  if (!top) return {status_failure("no-repo"), std::nullopt};
  auto files = parse_status(*top);
  if (!files) return {status_failure(std::move(files.error().message)), std::nullopt};
  return {{std::move(*files), std::nullopt}, top};
}

GitStatusResult reread_status(const std::filesystem::path& folder) { return read_status(folder).result; }

GitStatusResult git_status(const std::filesystem::path& root) {
  GitOperationLock lock(root);
  return read_status(root).result;
}

std::optional<std::string> git_repo_root(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return std::nullopt;
  return to_lossy_utf8(top->native());
}

}  // namespace qm::git
