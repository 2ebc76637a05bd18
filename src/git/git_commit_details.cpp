/*
 * Reads one commit through several git runs and builds the record and the single-file patch from
 * them. load_commit_details resolves the id, cuts one NUL-separated "show" into header fields,
 * then runs the tree diff twice and joins line counts to file statuses by path. commit_file_diff
 * loads those details again and asks for a patch only when the requested file is in their list.
 * List and patch share run_commit_diff_tree, so both use the same parent and the same rename
 * detection.
 */
#include "git/git_commit_details.h"

#include <algorithm>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace qm::git {
namespace {

// The length is spelled out because a view built from "\0" alone would end at that NUL and be
// empty.
constexpr std::string_view kNul("\0", 1);

// Dropping empty tokens removes the piece after the final NUL of "-z" output. The tokens are
// views, so `output` must outlive them.
std::vector<std::string_view> nul_tokens(std::string_view output) {
  std::vector<std::string_view> tokens;
  for (auto t : split_on(output, kNul))
    if (!t.empty()) tokens.push_back(t);
  return tokens;
}

// A missing value is written as null, so the member is present either way.
fw::json optional_json(const std::optional<std::string>& v) { return v ? fw::json(*v) : fw::json(nullptr); }
fw::json optional_json(const std::optional<uint64_t>& v) { return v ? fw::json(*v) : fw::json(nullptr); }

std::optional<uint64_t> count(std::string_view text) {
  auto n = parse_u64(text);
  return n ? std::optional<uint64_t>(*n) : std::nullopt;
}

// True for an empty text; github_commit_url checks the length first.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Limits a segment to characters that need no escaping in a URL, and refuses "." and ".." because
// they would change which page the link names.
bool is_path_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

void strip_trailing_slashes(std::string_view& s) {
  while (s.ends_with('/')) s.remove_suffix(1);
}

// The tree diff of commit `id` against its first parent (the empty tree for a root commit).
Result<std::string> run_commit_diff_tree(const std::filesystem::path& top, const std::string& id,
                                         const std::vector<std::string>& options,
                                         const std::vector<std::string>& pathspecs, const GitRunOptions& run = {}) {
  // A root commit has no "^1", so this failure is an answer and not an error: the commit then goes
  // alone and --root compares it with the empty tree. For a merge, naming the first parent gives
  // an ordinary two-tree diff.
  auto parent = run_git(top, {"rev-parse", "--verify", id + "^1"});
  // -r lists files inside folders instead of the folders, and -M pairs renames. External diff
  // programs, text conversion and colour are off so that the user's configuration cannot change
  // the output parsed here.
  std::vector<std::string> args = {"diff-tree",     "--root",        "--no-commit-id", "-r",
                                   "-M",            "--no-ext-diff", "--no-textconv",  "--no-color"};
  args.insert(args.end(), options.begin(), options.end());
  if (parent) args.push_back(trimmed(*parent));
  args.push_back(id);
  args.push_back("--");
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  return run_git(top, args, run);
}

// Takes the upstream's remote, else "origin", else the only remote there is. Failures give no link
// instead of an error, so the details still load.
std::optional<std::string> find_github_url(const std::filesystem::path& top, const std::string& hash) {
  auto upstream = run_git(top, {"rev-parse", "--symbolic-full-name", "@{upstream}"});
  auto listing = run_git(top, {"remote"});
  if (!listing) return std::nullopt;
  const auto remotes = split_git_lines(*listing);

  std::string remote;
  const std::string up = upstream ? trimmed(*upstream) : std::string();
  if (up.starts_with("refs/remotes/")) {
    // 13 is the length of "refs/remotes/": "refs/remotes/fork/topic" gives "fork". An upstream
    // that is a local branch fails the test above and falls through to "origin".
    std::string_view rest = std::string_view(up).substr(13);
    remote = rest.substr(0, rest.find('/'));
  } else if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) {
    remote = "origin";
  } else if (remotes.size() == 1) {
    remote = remotes.front();
  } else {
    return std::nullopt;
  }
  auto url = run_git(top, {"remote", "get-url", remote});
  if (!url) return std::nullopt;
  return github_commit_url(trimmed(*url), hash);
}

}  // namespace

fw::json to_json(const CommitFileChange& c) {
  return {{"path", c.path},
          {"oldPath", optional_json(c.old_path)},
          {"status", c.status},
          {"added", optional_json(c.added)},
          {"removed", optional_json(c.removed)}};
}

fw::json to_json(const CommitDetails& d) {
  fw::json files = fw::json::array();
  for (const auto& f : d.files) files.push_back(to_json(f));
  return {{"hash", d.hash},       {"author", d.author},   {"email", d.email},
          {"date", d.date},       {"refs", d.refs},       {"message", d.message},
          {"files", files},       {"parents", d.parents}, {"githubUrl", optional_json(d.github_url)}};
}

LineCounts parse_numstat(std::string_view output) {
  LineCounts counts;
  const auto records = nul_tokens(output);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    size_t tab1 = record.find('\t');
    if (tab1 == std::string_view::npos) continue;
    size_t tab2 = record.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    std::string_view path = record.substr(tab2 + 1);
    if (path.empty()) {
      // A rename or copy: the old path, then the new one, follow as records of their own.
      if (i + 2 >= records.size()) {
        // A rename record cut short has no new path to count under; this ends the loop.
        i = records.size();
        continue;
      }
      // For "2\t1\t", "old.c", "new.c" the counts go under "new.c", the path parse_name_status
      // looks up. The loop's own step then passes the last name.
      path = records[i + 2];
      i += 2;
    }
    // "3\t1\tsrc/a.c" has its tabs at 1 and 3 and stores {3, 1} under "src/a.c".
    counts[std::string(path)] = {count(record.substr(0, tab1)), count(record.substr(tab1 + 1, tab2 - tab1 - 1))};
  }
  return counts;
}

// Walks a flat list in which a status is followed by one path, or by two for R and C: "M", "a.c",
// "R100", "old.c", "new.c" makes two changes, the second with old path "old.c". A status with no
// path after it is dropped.
std::vector<CommitFileChange> parse_name_status(std::string_view output, const LineCounts& counts) {
  std::vector<CommitFileChange> files;
  const auto tokens = nul_tokens(output);
  size_t i = 0;
  while (i < tokens.size()) {
    CommitFileChange change;
    change.status = tokens[i++];
    if (i >= tokens.size()) break;
    std::string path(tokens[i++]);
    bool stop = false;
    if (change.status.starts_with('R') || change.status.starts_with('C')) {
      change.old_path = std::move(path);
      if (i < tokens.size()) {
        path = tokens[i++];
      } else {
        // The new path is missing: the entry is still added, with an empty path, and ends the
        // list.
        path.clear();
        stop = true;
      }
    }
    change.path = std::move(path);
    auto found = counts.find(change.path);
    if (found != counts.end()) {
      // A binary file is found with empty counts and keeps them, which sets it apart from a path
      // without counts.
      change.added = found->second.first;
      change.removed = found->second.second;
    } else {
      change.added = 0;
      change.removed = 0;
    }
    files.push_back(std::move(change));
    if (stop) break;
  }
  return files;
}

std::optional<std::string> github_commit_url(std::string_view remote_url, std::string_view hash,
                                             std::string_view host) {
  if ((hash.size() != 40 && hash.size() != 64) || !is_hex(hash)) return std::nullopt;
  const std::string h(host);
  // Each form ends in its separator, so a longer host name that merely begins with `h` does not
  // match.
  const std::string forms[] = {"https://" + h + "/", "http://" + h + "/", "git@" + h + ":", "ssh://git@" + h + "/",
                               "ssh://git@" + h + ":22/"};
  std::string_view url = trim_unicode_white_space(remote_url);
  std::optional<std::string_view> repo_path;
  for (const auto& form : forms) {
    if (url.starts_with(form)) {
      repo_path = url.substr(form.size());
      break;
    }
  }
  if (!repo_path) return std::nullopt;
  std::string_view path = *repo_path;
  // Slashes go both before and after the suffix: "owner/name.git/" and "owner/name/.git" both
  // become "owner/name".
  strip_trailing_slashes(path);
  if (path.ends_with(".git")) {
    path.remove_suffix(4);
    strip_trailing_slashes(path);
  }
  auto segments = split_on(path, "/");
  if (segments.size() != 2 || !is_path_segment(segments[0]) || !is_path_segment(segments[1])) return std::nullopt;
  return "https://" + h + "/" + std::string(path) + "/commit/" + std::string(hash);
}

// The hash check keeps options and ref names from reaching git. "^{commit}" turns an annotated
// tag's id into its commit and makes git fail for a tree or blob.
Result<std::string> resolve_commit(const std::filesystem::path& top, const std::string& id) {
  if (!is_commit_hash(id)) return fail("Invalid commit hash");
  return trimmed(TRY(run_git(top, {"rev-parse", "--verify", id + "^{commit}"})));
}

Result<CommitDetails> load_commit_details(const std::filesystem::path& root, const std::string& id) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  const std::string full = TRY(resolve_commit(*top, id));
  // The message comes last because it is free text; the six fields before it each end at a NUL.
  const std::string shown = TRY(run_git(*top, {"show", "-s", "--format=%H%x00%an%x00%ae%x00%aI%x00%D%x00%P%x00%B", full, "--"}));

  std::vector<std::string_view> pieces;
  std::string_view rest = shown;
  while (pieces.size() < 6) {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  pieces.push_back(rest);  // the message keeps any further NULs
  // Short output leaves fewer than seven pieces; padding with empty views keeps the fixed indexes
  // below valid.
  pieces.resize(7);

  CommitDetails d;
  d.hash = pieces[0];
  d.author = pieces[1];
  d.email = pieces[2];
  d.date = pieces[3];
  // One run gives the status letters and the other the line counts; neither output holds both.
  const std::string name_status = TRY(run_commit_diff_tree(*top, d.hash, {"--name-status", "-z"}, {}));
  const std::string numstat = TRY(run_commit_diff_tree(*top, d.hash, {"--numstat", "-z"}, {}));
  d.files = parse_name_status(name_status, parse_numstat(numstat));
  d.github_url = find_github_url(*top, d.hash);
  // "HEAD -> main, origin/main" gives two refs. Git allows no space in a ref name, so ", " cannot
  // split one.
  for (auto piece : split_on(pieces[4], ", "))
    if (!piece.empty()) d.refs.emplace_back(piece);
  d.message = trim_end(pieces[6]);
  for (auto p : split_unicode_white_space(pieces[5])) d.parents.emplace_back(p);
  return d;
}

Result<std::string> commit_file_diff(const std::filesystem::path& root, const std::string& id, const std::string& path,
                                     const std::optional<std::string>& old_path) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  const std::string full = TRY(resolve_commit(*top, id));
  const CommitDetails details = TRY(load_commit_details(root, full));
  const CommitFileChange* file = nullptr;
  for (const auto& f : details.files) {
    // Both paths must agree: a rename asked for without its old path is refused.
    if (f.path == path && f.old_path == old_path) {
      file = &f;
      break;
    }
  }
  if (!file) return fail("File is not part of this commit");
  std::vector<std::string> pathspecs = {file->path};
  // With the new path alone git would not see the removed side and would show the rename as an
  // added file.
  if (file->old_path) pathspecs.push_back(*file->old_path);
  // One byte past the limit is enough to know the patch is too large; git is stopped there.
  const GitRunOptions capped{.stdout_cap = kCommitDiffLimit + 1, .over_cap = GitRunOptions::OverCap::KeepHead};
  std::string patch = TRY(run_commit_diff_tree(*top, full, {"-p"}, pathspecs, capped));
  // Exactly 2,000,000 bytes pass. Checking here keeps a patch cut off by the cap from being
  // returned as if it were complete.
  if (patch.size() > kCommitDiffLimit)
    return fail("This file diff exceeds the 2 MB display limit. View it with Git locally.");
  return patch;
}

}  // namespace qm::git
