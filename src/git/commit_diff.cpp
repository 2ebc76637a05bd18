/*
 * Builds the text by running git for the chosen mode, cutting the patch to the budget and, in mode
 * "all", spending the room that is left on untracked files. collect_commit_diff drives this under
 * the operation lock, calling looks_like_secret before it opens a file and cut_to_budget both
 * after the patch and at the end. Since the patch comes first, a large one can leave no room for
 * untracked files.
 */
#include "git/commit_diff.h"

#include "core/text.h"
#include "core/unicode_text.h"
#include "git/git_runner.h"
#include "git/repo_paths.h"
#include "platform/private_files.h"

namespace qm::git {
namespace {

// User configuration can name external diff or text-conversion programs; these flags keep them
// from running and keep colour codes out of the patch.
const std::vector<std::string> kDiffFlags = {"--no-ext-diff", "--no-textconv", "--no-color"};

std::vector<std::string> diff_args(std::vector<std::string> head) {
  head.insert(head.end(), kDiffFlags.begin(), kDiffFlags.end());
  return head;
}

// Only the head of a diff is kept, so git is stopped once it has written enough.
const GitRunOptions kHeadOnly{.stdout_cap = kCommitDiffBudget * 4, .over_cap = GitRunOptions::OverCap::KeepHead};

}  // namespace

// With budget 5 and "abcdéf", é fills bytes 4 and 5, so the cut at 5 moves back to 4 and "abcd" is
// returned.
std::string_view cut_to_budget(std::string_view text, size_t budget) {
  if (text.size() <= budget) return text;
  size_t cut = budget;
  // Move back over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool looks_like_secret(std::string_view path) {
  size_t slash = path.rfind('/');
  const std::string name = ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const char* exact : {".netrc", ".npmrc", ".pypirc"})
    if (name == exact) return true;
  for (const char* prefix : {".env", "id_rsa", "id_ecdsa", "id_ed25519"})
    if (name.starts_with(prefix)) return true;
  for (const char* suffix : {".pem", ".key", ".p12", ".pfx"})
    if (name.ends_with(suffix)) return true;
  return false;
}

Result<std::string> collect_commit_diff(const std::filesystem::path& root, const std::string& mode) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  if (mode != "staged" && mode != "tracked" && mode != "all") return fail("Unknown commit mode");

  // Before the first commit there is no HEAD to compare with, so the index and working tree
  // patches are joined instead.
  const bool has_head = run_git(*top, {"rev-parse", "--verify", "HEAD"}).has_value();
  std::string text;
  if (mode == "staged") {
    text = TRY(run_git(*top, diff_args({"diff", "--cached"}), kHeadOnly));
  } else if (has_head) {
    text = TRY(run_git(*top, diff_args({"diff", "HEAD"}), kHeadOnly));
  } else {
    text = TRY(run_git(*top, diff_args({"diff", "--cached"}), kHeadOnly));
    text += TRY(run_git(*top, diff_args({"diff"}), kHeadOnly));
  }
  text.resize(cut_to_budget(text).size());

  if (mode == "all") {
    std::error_code ec;
    const auto canonical_top = std::filesystem::canonical(*top, ec);
    if (ec) return fail(ec.message());
    // With -z, names end in NUL and are not quoted, so spaces and line breaks in them survive.
    const std::string listing = TRY(run_git(*top, {"ls-files", "--others", "--exclude-standard", "-z"}));
    size_t pos = 0;
    while (pos < listing.size() && text.size() < kCommitDiffBudget) {
      size_t end = listing.find('\0', pos);
      if (end == std::string::npos) end = listing.size();
      const std::string rel = listing.substr(pos, end - pos);
      pos = end + 1;
      if (rel.empty()) continue;
      text += "\nUntracked: " + rel + "\n";
      if (looks_like_secret(rel)) continue;  // the text leaves the machine: name only
      const auto file = *top / rel;
      // Resolving links in the whole path catches a linked folder that leads outside the
      // repository; such a file keeps its header line but adds no content.
      auto real = std::filesystem::canonical(file, ec);
      if (ec || !is_within(canonical_top, real)) continue;
      auto fd = platform::open_regular_no_follow(file);  // links and non-files are skipped here
      if (!fd) continue;
      // The header just added may pass the budget, and the unsigned subtraction would then wrap to
      // a huge size.
      size_t room = text.size() < kCommitDiffBudget ? kCommitDiffBudget - text.size() : 0;
      auto bytes = platform::read_up_to(fd->get(), room);
      if (!bytes || bytes->find('\0') != std::string::npos) continue;
      text += to_lossy_utf8(*bytes);
    }
  }
  if (trim_unicode_white_space(text).empty()) return fail("No changes in the selected commit mode.");
  text.resize(cut_to_budget(text).size());
  return text;
}

}  // namespace qm::git
