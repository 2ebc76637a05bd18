#include "git/repo_config_check.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/text.h"
#include "core/unicode_text.h"
#include "git/git_runner.h"
#include "git/repo_paths.h"
#include "platform/fs_at.h"
#include "platform/private_files.h"

namespace qm::git {
namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const Stamp&) const = default;
};

// Which file a configuration is: a file put in its place, or changed at all,
// differs in one of these.
struct Identity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  Stamp modified, changed;
  bool operator==(const Identity&) const = default;
};

// A file the verdict depends on, and what it was when the verdict was reached
// (none: missing). `follow` says whether a link is followed or is itself the file.
struct Dependency {
  std::filesystem::path path;
  bool follow = true;
  std::optional<Identity> id;
  bool operator==(const Dependency&) const = default;
};

// What a check read besides git's own answer: every file it depends on, or
// that it cannot name them all (then its verdict is not kept).
struct ReadTrace {
  std::vector<Dependency> files;
  bool cacheable = true;
};

struct CacheEntry {
  // Shared with the tokens handed out: a hit copies no list.
  std::shared_ptr<const std::vector<Dependency>> depends;
  Clock::time_point checked;  // when the read ended
  std::optional<std::string> verdict;
  // A refusal that took a whole time limit to reach: kept while the files are
  // the same ones, so the folder never stalls a caller twice.
  bool lasting = false;
};

// Held only for lookups and stores, never across a configuration read.
std::mutex cache_mutex;
std::map<std::filesystem::path, CacheEntry> cache;  // paths compare component by component
std::function<Clock::time_point()> clock_override;

Clock::time_point clock_now() {
  std::lock_guard lock(cache_mutex);
  return clock_override ? clock_override() : Clock::now();
}

std::optional<struct stat> stat_of(const std::filesystem::path& path, bool follow) {
  auto st = platform::stat_at(AT_FDCWD, path.string(), follow);
  if (!st) return std::nullopt;
  return *st;
}

Identity identity_from(const struct stat& st) {
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                  Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, Stamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
}

std::optional<Identity> identity_of(const std::filesystem::path& path, bool follow) {
  auto st = stat_of(path, follow);
  if (!st) return std::nullopt;
  return identity_from(*st);
}

Dependency dependency(const std::filesystem::path& path, bool follow = true) {
  return Dependency{path, follow, identity_of(path, follow)};
}

// The files every verdict of a repository with a ".git" folder rests on: the
// ".git" entry itself (and what it leads to), its configuration files, and
// HEAD, which decides "onbranch:" includes.
// Nothing when ".git" is no folder (nor a link to one). A ".git" that is no
// link is what it leads to, so one look serves for both.
std::optional<std::vector<Dependency>> base_dependencies(const std::filesystem::path& git_dir) {
  auto entry = stat_of(git_dir, false);
  if (!entry) return std::nullopt;
  std::optional<struct stat> target = entry;
  if (S_ISLNK(entry->st_mode)) target = stat_of(git_dir, true);
  if (!target || !S_ISDIR(target->st_mode)) return std::nullopt;
  return std::vector<Dependency>{{git_dir, false, identity_from(*entry)},
                                 {git_dir, true, identity_from(*target)},
                                 dependency(git_dir / "config"),
                                 dependency(git_dir / "config.worktree"),
                                 dependency(git_dir / "HEAD")};
}

// From `first` on: the ones before were just compared.
bool unchanged(const std::vector<Dependency>& depends, size_t first = 0) {
  for (size_t i = first; i < depends.size(); ++i)
    if (identity_of(depends[i].path, depends[i].follow) != depends[i].id) return false;
  return true;
}

bool young(Clock::time_point checked, Clock::time_point now) {
  auto elapsed = now < checked ? Clock::duration::zero() : now - checked;
  return elapsed < std::chrono::seconds(5);
}

std::string general_refusal(std::string_view key) {
  return "Quillmere does not run Git in this folder: its repository config sets `" + std::string(key) +
         "`, which runs a command. Remove that setting, or use Git in a terminal if you trust this repository.";
}

std::string worktree_refusal() {
  return "Quillmere does not run Git in this folder: its repository config sets `core.worktree` to another folder. "
         "Remove that setting, or use Git in a terminal if you trust this repository.";
}

std::string not_regular_refusal(const std::filesystem::path& file) {
  return "Quillmere does not run Git in this folder: its repository config reads `" + to_lossy_utf8(file.native()) +
         "`, which is not a regular file. Remove that include, or use Git in a terminal if you trust this "
         "repository.";
}

std::string lfs_refusal(std::string_view key) {
  return "Quillmere does not run Git in this folder: `" + std::string(key) +
         "` is not a recognised Git LFS command. Run `git lfs install --local` again, or use Git in a terminal if "
         "you trust this repository.";
}

// A decimal integer that fits 64 signed bits, with at most one leading sign.
bool is_int64(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  std::string digits = (negative ? "-" : "") + std::string(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// A value git reads as a boolean: one of the six words, empty, or an integer.
bool boolean_value(std::string_view v) {
  if (v.empty()) return true;
  std::string lower = ascii_lower(v);
  for (const char* word : {"true", "false", "yes", "no", "on", "off"})
    if (lower == word) return true;
  return is_int64(v);
}

// A key of the form "<section>.[<name>.]<variable>" (k already in lower case).
bool driver_key(std::string_view k, std::string_view section, std::string_view variable) {
  return k.starts_with(section) && k.ends_with(variable);
}

bool lfs_value_accepted(std::string_view k, std::string_view v) {
  if (k == "filter.lfs.clean") return v == "git-lfs clean -- %f" || v == "git-lfs clean %f";
  if (k == "filter.lfs.smudge")
    return v == "git-lfs smudge -- %f" || v == "git-lfs smudge --skip -- %f" || v == "git-lfs smudge %f";
  if (k == "filter.lfs.process") return v == "git-lfs filter-process" || v == "git-lfs filter-process --skip";
  return false;
}

std::string could_not_check(std::string detail) {
  return "Quillmere could not check this repository's Git configuration (" + detail +
         "). Git 2.26 or newer is required.";
}

struct Verdict {
  std::optional<std::string> refusal;
  bool lasting = false;
};

// One run of git for the check; its output, or the verdict that ends the check.
struct ReadResult {
  std::optional<std::string> out;
  Verdict verdict;
};

ReadResult read_config(const std::filesystem::path& folder, std::vector<std::string> args) {
  const GitLimits limits = git_limits();
  args.insert(args.begin(), {"-C", folder.string()});
  Environment env = git_environment();
  std::string program = git_program(env);
  auto run = run_process({.program = std::move(program), .args = std::move(args), .env = std::move(env)},
                         {.timeout = limits.timeout, .stdout_cap = limits.stdout_cap, .stderr_cap = limits.stderr_cap,
                          .until_child_exits = true});
  // Git that cannot start fails the run that follows with the runner's own sentence.
  if (!run) return {};
  if (run->timed_out) return {std::nullopt, {timeout_sentence(limits.timeout), true}};
  if (run->stdout_over_cap) return {std::nullopt, {oversize_sentence(limits.stdout_cap)}};
  if (run->status.code != 0 || run->status.signal != 0)
    return {std::nullopt, {could_not_check(run->err.empty() ? "unknown error" : first_error_line(run->err))}};
  return {std::move(run->out), {}};
}

// One setting of a "--list -z" output, with the fields asked for.
struct Setting {
  std::string_view scope, origin, key, value;
};

std::vector<Setting> split_settings(std::string_view out, bool with_scope, bool with_origin) {
  std::vector<Setting> list;
  size_t pos = 0;
  auto field = [&](std::string_view& into) {
    size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) return false;
    into = out.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  while (pos < out.size()) {
    Setting s;
    if (with_scope && !field(s.scope)) break;
    if (with_origin && !field(s.origin)) break;
    size_t end = out.find('\0', pos);
    std::string_view kv = out.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? out.size() : end + 1;
    size_t lf = kv.find('\n');
    s.key = kv.substr(0, lf);
    s.value = lf == std::string_view::npos ? std::string_view() : kv.substr(lf + 1);
    list.push_back(s);
  }
  return list;
}

bool is_include_key(std::string_view key) {
  const std::string k = ascii_lower(key);
  return k == "include.path" || (k.starts_with("includeif.") && k.ends_with(".path"));
}

// Where git finds an included file: "~/" is the home folder, a relative path
// lies beside the file that includes it. None when git would look elsewhere.
std::optional<std::filesystem::path> include_target(const std::filesystem::path& folder, std::string_view origin,
                                                    std::string_view value) {
  if (value.empty() || value.starts_with("%(")) return std::nullopt;
  if (value.starts_with("~/")) {
    auto home = git_environment().get("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / std::string(value.substr(2));
  }
  std::filesystem::path target{std::string(value)};
  if (target.is_absolute()) return target;
  if (!origin.starts_with("file:")) return std::nullopt;
  std::filesystem::path from{std::string(origin.substr(5))};
  if (from.is_relative()) from = folder / from;
  return from.parent_path() / target;
}

// A file that must be regular to be read: a FIFO or device would hold git (and
// us) until the time limit. A missing file is no concern: git skips it.
std::optional<std::string> refuse_unless_regular(const std::filesystem::path& file) {
  auto st = stat_of(file, true);
  if (!st || S_ISREG(st->st_mode)) return std::nullopt;
  return not_regular_refusal(file);
}

// The configuration files git reads in this folder before any include.
std::vector<std::filesystem::path> repository_config_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  auto top = find_repo_root(folder);
  if (!top) return files;
  std::filesystem::path git_dir = *top / ".git";
  auto st = stat_of(git_dir, true);
  if (!st) return files;
  if (!S_ISDIR(st->st_mode)) {
    // A ".git" file names the git folder.
    auto fd = platform::open_regular_for_reading(git_dir);
    if (!fd) return files;
    auto text = platform::read_up_to(fd->get(), 4096);
    if (!text || !text->starts_with("gitdir: ")) return files;
    std::string_view named = std::string_view(*text).substr(8);
    named = named.substr(0, named.find_first_of("\r\n"));
    std::filesystem::path dir{std::string(named)};
    git_dir = dir.is_absolute() ? dir : *top / dir;
  }
  std::vector<std::filesystem::path> dirs = {git_dir};
  if (auto fd = platform::open_regular_for_reading(git_dir / "commondir")) {
    if (auto text = platform::read_up_to(fd->get(), 4096)) {
      std::string_view named = *text;
      named = named.substr(0, named.find_first_of("\r\n"));
      std::filesystem::path dir{std::string(named)};
      dirs.push_back(dir.is_absolute() ? dir : git_dir / dir);
    }
  }
  for (const auto& dir : dirs)
    for (const char* name : {"config", "config.worktree"}) files.push_back(dir / name);
  return files;
}

// One configuration file alone, read outside any repository: git reads a
// repository's configuration, includes and all, before any command, so the
// files are listed from the root folder.
ReadResult read_file_settings(const std::filesystem::path& file) {
  return read_config("/", {"config", "--file", std::filesystem::absolute(file).string(), "--list", "--show-origin",
                           "--no-includes", "-z"});
}

// Follows the repository's include directives without letting git open them:
// every target must be a regular file before the read that follows them.
Verdict check_includes(const std::filesystem::path& folder, const std::vector<Setting>& settings, int depth,
                       std::set<std::filesystem::path>& seen, ReadTrace& trace) {
  for (const auto& s : settings) {
    if (!is_include_key(s.key)) continue;
    auto target = include_target(folder, s.origin, s.value);
    if (!target) {
      // Git may find a file there that no stamp of ours watches.
      if (!s.value.empty()) trace.cacheable = false;
      continue;
    }
    trace.files.push_back(dependency(*target));
    if (auto refusal = refuse_unless_regular(*target)) return {refusal};
    // Git itself stops at this depth.
    if (depth >= 10 || !seen.insert(target->lexically_normal()).second) continue;
    if (!stat_of(*target, true)) continue;
    auto read = read_file_settings(*target);
    if (!read.out) {
      if (read.verdict.refusal) return read.verdict;
      continue;
    }
    const std::string text = to_lossy_utf8(*read.out);
    auto nested = check_includes(folder, split_settings(text, false, true), depth + 1, seen, trace);
    if (nested.refusal) return nested;
  }
  return {};
}

bool from_repository(const Setting& s) { return s.scope == "local" || s.scope == "worktree"; }

bool holds_worktree_key(const std::vector<Setting>& settings) {
  for (const auto& s : settings)
    if (from_repository(s) && ascii_lower(s.key) == "core.worktree") return true;
  return false;
}

// The first refusal among the repository's own settings; global, system and
// command-line ones are the user's.
std::optional<std::string> scan_settings(const std::vector<Setting>& settings) {
  for (const auto& s : settings) {
    if (!from_repository(s) || s.key.empty()) continue;
    if (auto refusal = refused_setting(s.key, s.value)) return refusal;
  }
  return std::nullopt;
}

// Git acts on the work tree it finds; it must be the folder that holds the
// repository, not one the repository's configuration names.
std::optional<std::string> check_work_tree(const std::filesystem::path& folder) {
  auto top = find_repo_root(folder);
  auto read = read_config(folder, {"rev-parse", "--show-toplevel"});
  if (!read.out) return read.verdict.refusal ? worktree_refusal() : std::optional<std::string>();
  std::string shown(trim_unicode_white_space(to_lossy_utf8(*read.out)));
  std::error_code ec1, ec2;
  auto used = std::filesystem::canonical(std::filesystem::path(shown), ec1);
  auto expected = std::filesystem::canonical(top ? *top : folder, ec2);
  if (ec1 || ec2 || used != expected) return worktree_refusal();
  return std::nullopt;
}

std::string outside_refusal() {
  return "Quillmere does not run Git in this folder: its `.git` names a repository outside this folder. Open that "
         "repository itself, or use Git in a terminal if you trust this repository.";
}

// The first line of a small regular file, or none.
std::optional<std::string> first_line_of(const std::filesystem::path& file) {
  auto fd = platform::open_regular_for_reading(file);
  if (!fd) return std::nullopt;
  auto text = platform::read_up_to(fd->get(), 4096);
  if (!text) return std::nullopt;
  return text->substr(0, text->find_first_of("\r\n"));
}

bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec1, ec2;
  auto ra = std::filesystem::weakly_canonical(a, ec1), rb = std::filesystem::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ra == rb;
}

// Git acts on the repository its ".git" leads to. Outside the folder, that
// must be a git folder that names this folder back: a linked worktree (its
// "gitdir" file names our ".git") or a submodule (its core.worktree is our
// folder). Anything else is another repository of the user's.
std::optional<std::string> check_git_entry(const std::filesystem::path& folder) {
  auto top = find_repo_root(folder);
  if (!top) return std::nullopt;
  const std::filesystem::path entry = *top / ".git";
  auto st = stat_of(entry, false);
  if (!st || S_ISDIR(st->st_mode)) return std::nullopt;
  std::filesystem::path git_dir;
  if (S_ISLNK(st->st_mode)) {
    git_dir = entry;
  } else {
    auto line = first_line_of(entry);
    if (!line || !line->starts_with("gitdir: ")) return std::nullopt;  // git refuses it itself
    std::filesystem::path named{line->substr(8)};
    git_dir = named.is_absolute() ? named : *top / named;
  }
  std::error_code ec;
  auto real_top = std::filesystem::canonical(*top, ec);
  if (ec) return outside_refusal();
  auto real_dir = std::filesystem::canonical(git_dir, ec);
  if (ec) return std::nullopt;  // missing: git fails on its own
  if (is_within(real_top, real_dir)) return std::nullopt;
  if (S_ISLNK(st->st_mode)) return outside_refusal();
  if (auto back = first_line_of(real_dir / "gitdir"); back && real_dir.parent_path().filename() == "worktrees") {
    std::filesystem::path named{*back};
    if (same_place(named.is_absolute() ? named : real_dir / named, entry)) return std::nullopt;
  }
  // A submodule's git folder lies under its superproject's "modules" folder.
  if (real_dir.string().find("/modules/") != std::string::npos) {
    if (refuse_unless_regular(real_dir / "config")) return outside_refusal();
    auto read = read_file_settings(real_dir / "config");
    if (read.out) {
      const std::string text = to_lossy_utf8(*read.out);
      for (const auto& s : split_settings(text, false, true)) {
        if (ascii_lower(s.key) != "core.worktree") continue;
        std::filesystem::path named{std::string(s.value)};
        if (same_place(named.is_absolute() ? named : real_dir / named, *top)) return std::nullopt;
      }
    }
  }
  return outside_refusal();
}

Verdict read_verdict(const std::filesystem::path& folder, ReadTrace& trace) {
  if (auto refusal = check_git_entry(std::filesystem::absolute(folder))) return {refusal};
  const auto files = repository_config_files(std::filesystem::absolute(folder));
  for (const auto& file : files)
    if (auto refusal = refuse_unless_regular(file)) return {refusal};
  // The repository's own files, each read alone, so that no include is opened
  // before its target is known to be a regular file.
  std::vector<std::string> texts;
  std::vector<Setting> repository_settings;
  bool includes = files.empty();  // no repository found here: let git read it whole
  for (const auto& file : files) {
    if (!stat_of(file, true)) continue;
    auto read = read_file_settings(file);
    if (!read.out) {
      if (read.verdict.refusal) return read.verdict;
      includes = true;
      continue;
    }
    texts.push_back(to_lossy_utf8(*read.out));
  }
  for (const auto& text : texts)
    for (auto s : split_settings(text, false, true)) {
      s.scope = "local";
      repository_settings.push_back(s);
    }
  for (const auto& s : repository_settings) includes = includes || is_include_key(s.key);
  // Without includes the repository's settings are all there already.
  if (!includes) {
    if (auto refusal = scan_settings(repository_settings)) return {refusal};
    if (holds_worktree_key(repository_settings)) return {check_work_tree(folder)};
    return {};
  }
  std::set<std::filesystem::path> seen;
  auto verdict = check_includes(folder, repository_settings, 0, seen, trace);
  if (verdict.refusal) return verdict;
  auto full = read_config(folder, {"config", "--list", "--show-scope", "--includes", "-z"});
  if (!full.out) return full.verdict;
  const std::string listing = to_lossy_utf8(*full.out);
  const auto settings = split_settings(listing, true, false);
  if (auto refusal = scan_settings(settings)) return {refusal};
  if (holds_worktree_key(settings)) return {check_work_tree(folder)};
  return {};
}

// How a value of a key the table knows must look to pass.
enum class ValueKind {
  Any,          // a plain value git never runs, opens or dials
  Boolean,      // a value git reads as a boolean
  Url,          // a remote's address: no "<helper>::" form, no leading "-"
  InsidePath,   // a relative path without ".." (inside the repository)
  NoCommand,    // a value that does not start with "!"
  UpdateMode,   // a submodule update mode other than "!<command>"
  Never,        // only the value "never"
};

// A key family: section, subsection ("" none, "*" any name, "?" either) and
// variable ("*" any), all in lower case.
struct PlainKey {
  std::string_view section, subsection, variable;
  ValueKind kind;
};

// The settings a repository may carry: what git, clone, worktree add,
// submodule add and "git lfs install --local" write, and the plain preferences
// users keep there. Every other key from the repository is refused.
constexpr PlainKey plain_keys[] = {
    {"core", "", "repositoryformatversion", ValueKind::Any}, {"core", "", "filemode", ValueKind::Boolean},
    {"core", "", "bare", ValueKind::Boolean}, {"core", "", "logallrefupdates", ValueKind::Any},
    {"core", "", "symlinks", ValueKind::Boolean}, {"core", "", "ignorecase", ValueKind::Boolean},
    {"core", "", "precomposeunicode", ValueKind::Boolean}, {"core", "", "autocrlf", ValueKind::Any},
    {"core", "", "eol", ValueKind::Any}, {"core", "", "safecrlf", ValueKind::Any},
    {"core", "", "whitespace", ValueKind::Any}, {"core", "", "compression", ValueKind::Any},
    {"core", "", "loosecompression", ValueKind::Any}, {"core", "", "abbrev", ValueKind::Any},
    {"core", "", "commentchar", ValueKind::Any}, {"core", "", "checkstat", ValueKind::Any},
    {"core", "", "trustctime", ValueKind::Boolean}, {"core", "", "untrackedcache", ValueKind::Any},
    {"core", "", "splitindex", ValueKind::Boolean}, {"core", "", "preloadindex", ValueKind::Boolean},
    {"core", "", "multipackindex", ValueKind::Boolean}, {"core", "", "commitgraph", ValueKind::Boolean},
    {"core", "", "sharedrepository", ValueKind::Any}, {"core", "", "bigfilethreshold", ValueKind::Any},
    {"core", "", "deltabasecachelimit", ValueKind::Any}, {"core", "", "packedgitlimit", ValueKind::Any},
    {"core", "", "packedgitwindowsize", ValueKind::Any}, {"core", "", "warnambiguousrefs", ValueKind::Boolean},
    {"core", "", "sparsecheckout", ValueKind::Boolean}, {"core", "", "sparsecheckoutcone", ValueKind::Boolean},
    {"core", "", "fsmonitor", ValueKind::Boolean}, {"core", "", "quotepath", ValueKind::Boolean},
    {"core", "", "filesreflocktimeout", ValueKind::Any}, {"core", "", "packedrefstimeout", ValueKind::Any},
    {"core", "", "fsync", ValueKind::Any}, {"core", "", "fsyncmethod", ValueKind::Any},
    {"core", "", "hidedotfiles", ValueKind::Any}, {"core", "", "checkroundtripencoding", ValueKind::Any},
    {"core", "", "notesref", ValueKind::Any}, {"core", "", "hookspath", ValueKind::InsidePath},
    // Where the work tree is: checked against the folder afterwards.
    {"core", "", "worktree", ValueKind::Any},
    {"extensions", "", "*", ValueKind::Any},
    {"index", "", "*", ValueKind::Any},
    {"init", "", "defaultbranch", ValueKind::Any},
    {"user", "", "name", ValueKind::Any}, {"user", "", "email", ValueKind::Any},
    {"user", "", "usecfgonly", ValueKind::Boolean},
    {"author", "", "name", ValueKind::Any}, {"author", "", "email", ValueKind::Any},
    {"committer", "", "name", ValueKind::Any}, {"committer", "", "email", ValueKind::Any},
    {"remote", "", "pushdefault", ValueKind::Any},
    {"remote", "*", "url", ValueKind::Url}, {"remote", "*", "pushurl", ValueKind::Url},
    {"remote", "*", "fetch", ValueKind::Any}, {"remote", "*", "push", ValueKind::Any},
    {"remote", "*", "tagopt", ValueKind::Any}, {"remote", "*", "prune", ValueKind::Boolean},
    {"remote", "*", "prunetags", ValueKind::Boolean}, {"remote", "*", "mirror", ValueKind::Boolean},
    {"remote", "*", "skipdefaultupdate", ValueKind::Boolean}, {"remote", "*", "skipfetchall", ValueKind::Boolean},
    {"remote", "*", "promisor", ValueKind::Boolean}, {"remote", "*", "partialclonefilter", ValueKind::Any},
    {"branch", "", "autosetupmerge", ValueKind::Any}, {"branch", "", "autosetuprebase", ValueKind::Any},
    {"branch", "", "sort", ValueKind::Any},
    {"branch", "*", "remote", ValueKind::Any}, {"branch", "*", "pushremote", ValueKind::Any},
    {"branch", "*", "merge", ValueKind::Any}, {"branch", "*", "rebase", ValueKind::Any},
    {"branch", "*", "description", ValueKind::Any},
    {"pull", "", "rebase", ValueKind::Any}, {"pull", "", "ff", ValueKind::Any},
    {"push", "", "default", ValueKind::Any}, {"push", "", "autosetupremote", ValueKind::Boolean},
    {"push", "", "followtags", ValueKind::Boolean}, {"push", "", "gpgsign", ValueKind::Any},
    {"push", "", "recursesubmodules", ValueKind::Any}, {"push", "", "pushoption", ValueKind::Any},
    {"push", "", "usebitmaps", ValueKind::Boolean}, {"push", "", "negotiate", ValueKind::Boolean},
    {"push", "", "useforceifincludes", ValueKind::Boolean},
    {"fetch", "", "prune", ValueKind::Boolean}, {"fetch", "", "prunetags", ValueKind::Boolean},
    {"fetch", "", "recursesubmodules", ValueKind::Any}, {"fetch", "", "writecommitgraph", ValueKind::Boolean},
    {"fetch", "", "showforcedupdates", ValueKind::Boolean}, {"fetch", "", "parallel", ValueKind::Any},
    {"fetch", "", "output", ValueKind::Any}, {"fetch", "", "negotiationalgorithm", ValueKind::Any},
    {"fetch", "", "unpacklimit", ValueKind::Any},
    {"submodule", "", "recurse", ValueKind::Boolean}, {"submodule", "", "active", ValueKind::Any},
    {"submodule", "*", "url", ValueKind::Url}, {"submodule", "*", "active", ValueKind::Boolean},
    {"submodule", "*", "branch", ValueKind::Any}, {"submodule", "*", "update", ValueKind::UpdateMode},
    {"submodule", "*", "fetchrecursesubmodules", ValueKind::Any}, {"submodule", "*", "ignore", ValueKind::Any},
    // The filter's commands are recognised by their exact text before this table.
    {"filter", "*", "required", ValueKind::Boolean},
    {"lfs", "", "url", ValueKind::Url}, {"lfs", "", "pushurl", ValueKind::Url},
    {"lfs", "", "repositoryformatversion", ValueKind::Any}, {"lfs", "", "locksverify", ValueKind::Boolean},
    {"lfs", "", "fetchinclude", ValueKind::Any}, {"lfs", "", "fetchexclude", ValueKind::Any},
    {"lfs", "", "setlockablereadonly", ValueKind::Boolean}, {"lfs", "", "skipdownloaderrors", ValueKind::Boolean},
    {"lfs", "", "allowincompletepush", ValueKind::Boolean}, {"lfs", "", "concurrenttransfers", ValueKind::Any},
    {"lfs", "*", "access", ValueKind::Any}, {"lfs", "*", "locksverify", ValueKind::Boolean},
    {"commit", "", "gpgsign", ValueKind::Any}, {"commit", "", "verbose", ValueKind::Any},
    {"commit", "", "status", ValueKind::Boolean}, {"commit", "", "cleanup", ValueKind::Any},
    {"tag", "", "gpgsign", ValueKind::Any}, {"tag", "", "sort", ValueKind::Any},
    {"tag", "", "forcesignannotated", ValueKind::Boolean}, {"gpg", "", "format", ValueKind::Any},
    {"merge", "", "ff", ValueKind::Any}, {"merge", "", "conflictstyle", ValueKind::Any},
    {"merge", "", "renames", ValueKind::Any}, {"merge", "", "log", ValueKind::Any},
    {"merge", "", "verbosity", ValueKind::Any}, {"merge", "", "autostash", ValueKind::Boolean},
    {"merge", "", "renamelimit", ValueKind::Any}, {"merge", "", "directoryrenames", ValueKind::Any},
    {"merge", "*", "name", ValueKind::Any}, {"merge", "*", "recursive", ValueKind::Any},
    {"rebase", "", "autostash", ValueKind::Boolean}, {"rebase", "", "autosquash", ValueKind::Boolean},
    {"rebase", "", "updaterefs", ValueKind::Boolean}, {"rebase", "", "stat", ValueKind::Boolean},
    {"rebase", "", "abbreviatecommands", ValueKind::Boolean}, {"rebase", "", "missingcommitscheck", ValueKind::Any},
    {"rebase", "", "backend", ValueKind::Any}, {"rebase", "", "forkpoint", ValueKind::Boolean},
    {"diff", "", "renames", ValueKind::Any}, {"diff", "", "algorithm", ValueKind::Any},
    {"diff", "", "mnemonicprefix", ValueKind::Boolean}, {"diff", "", "noprefix", ValueKind::Boolean},
    {"diff", "", "relative", ValueKind::Boolean}, {"diff", "", "statgraphwidth", ValueKind::Any},
    {"diff", "", "submodule", ValueKind::Any}, {"diff", "", "ignoresubmodules", ValueKind::Any},
    {"diff", "", "colormoved", ValueKind::Any}, {"diff", "", "colormovedws", ValueKind::Any},
    {"diff", "", "context", ValueKind::Any}, {"diff", "", "interhunkcontext", ValueKind::Any},
    {"diff", "", "indentheuristic", ValueKind::Boolean}, {"diff", "", "suppressblankempty", ValueKind::Boolean},
    {"diff", "", "wserrorhighlight", ValueKind::Any}, {"diff", "", "renamelimit", ValueKind::Any},
    {"diff", "", "dirstat", ValueKind::Any}, {"diff", "", "autorefreshindex", ValueKind::Boolean},
    {"diff", "*", "xfuncname", ValueKind::Any}, {"diff", "*", "funcname", ValueKind::Any},
    {"diff", "*", "wordregex", ValueKind::Any}, {"diff", "*", "binary", ValueKind::Boolean},
    {"diff", "*", "cachetextconv", ValueKind::Boolean}, {"diff", "*", "algorithm", ValueKind::Any},
    {"status", "", "showuntrackedfiles", ValueKind::Any}, {"status", "", "branch", ValueKind::Boolean},
    {"status", "", "short", ValueKind::Boolean}, {"status", "", "relativepaths", ValueKind::Boolean},
    {"status", "", "renames", ValueKind::Any}, {"status", "", "renamelimit", ValueKind::Any},
    {"status", "", "aheadbehind", ValueKind::Boolean}, {"status", "", "showstash", ValueKind::Boolean},
    {"status", "", "submodulesummary", ValueKind::Any},
    {"log", "", "date", ValueKind::Any}, {"log", "", "decorate", ValueKind::Any},
    {"log", "", "follow", ValueKind::Boolean}, {"log", "", "abbrevcommit", ValueKind::Boolean},
    {"log", "", "showroot", ValueKind::Boolean}, {"log", "", "mailmap", ValueKind::Boolean},
    {"log", "", "showsignature", ValueKind::Boolean},
    {"color", "", "pager", ValueKind::Boolean}, {"color", "?", "*", ValueKind::Any},
    {"advice", "", "*", ValueKind::Boolean},
    {"rerere", "", "enabled", ValueKind::Boolean}, {"rerere", "", "autoupdate", ValueKind::Boolean},
    {"gc", "", "auto", ValueKind::Any}, {"gc", "", "autodetach", ValueKind::Boolean},
    {"gc", "", "autopacklimit", ValueKind::Any}, {"gc", "", "writecommitgraph", ValueKind::Boolean},
    {"maintenance", "", "auto", ValueKind::Boolean}, {"maintenance", "", "strategy", ValueKind::Any},
    {"feature", "", "manyfiles", ValueKind::Boolean}, {"feature", "", "experimental", ValueKind::Boolean},
    {"i18n", "", "commitencoding", ValueKind::Any}, {"i18n", "", "logoutputencoding", ValueKind::Any},
    {"stash", "", "showpatch", ValueKind::Boolean}, {"stash", "", "showstat", ValueKind::Boolean},
    {"http", "", "postbuffer", ValueKind::Any}, {"http", "", "version", ValueKind::Any},
    {"http", "", "lowspeedlimit", ValueKind::Any}, {"http", "", "lowspeedtime", ValueKind::Any},
    {"protocol", "?", "allow", ValueKind::Never},
    // Aliases run only when invoked by name, which our runs never do.
    {"alias", "", "*", ValueKind::NoCommand},
};

// A remote address that git dials with a transport it knows: no "<helper>::"
// form (which starts a program), nothing git might read as an option.
bool plain_url(std::string_view v) {
  return v.find("::") == std::string_view::npos && !v.starts_with('-');
}

bool value_passes(ValueKind kind, std::string_view v) {
  switch (kind) {
    case ValueKind::Any: return true;
    case ValueKind::Boolean: return boolean_value(v);
    case ValueKind::Url: return plain_url(v);
    case ValueKind::InsidePath: return !v.empty() && !v.starts_with('~') && is_inside_relative_path(v);
    case ValueKind::NoCommand: return !v.starts_with('!');
    case ValueKind::UpdateMode: {
      const std::string mode = ascii_lower(v);
      return mode == "checkout" || mode == "rebase" || mode == "merge" || mode == "none";
    }
    case ValueKind::Never: return ascii_lower(v) == "never";
  }
  return false;
}

// Whether the table lets the setting through (k in lower case).
bool plain_setting(std::string_view k, std::string_view v) {
  const size_t first = k.find('.'), last = k.rfind('.');
  if (first == std::string_view::npos) return false;
  const std::string_view section = k.substr(0, first), variable = k.substr(last + 1);
  const bool named = first != last;
  for (const auto& rule : plain_keys) {
    if (rule.section != section) continue;
    if (rule.variable != "*" && rule.variable != variable) continue;
    if (rule.subsection.empty() && named) continue;
    if (rule.subsection == "*" && !named) continue;
    return value_passes(rule.kind, v);
  }
  return false;
}

}  // namespace

std::optional<std::string> refused_setting(std::string_view key, std::string_view value) {
  const std::string k = ascii_lower(key);
  const bool filter_command =
      driver_key(k, "filter.", ".clean") || driver_key(k, "filter.", ".smudge") || driver_key(k, "filter.", ".process");
  if (filter_command) {
    if (lfs_value_accepted(k, value)) return std::nullopt;
    return k.starts_with("filter.lfs.") ? lfs_refusal(key) : general_refusal(key);
  }
  // Included files are followed, and their settings judged like these.
  if (is_include_key(key) || plain_setting(k, value)) return std::nullopt;
  return general_refusal(key);
}

std::optional<std::string> scan_repo_config(std::string_view raw) {
  const std::string text = to_lossy_utf8(raw);
  return scan_settings(split_settings(text, true, false));
}

std::optional<std::string> check_repo_config(const std::filesystem::path& folder, RepoConfigToken* token) {
  const std::filesystem::path git_dir = folder / ".git";
  // A ".git" file names its git folder anew each time; it is read every time.
  auto base = base_dependencies(git_dir);
  const bool stamped = base.has_value();
  std::vector<Dependency> depends = base ? std::move(*base) : std::vector<Dependency>{};

  if (stamped) {
    std::unique_lock lock(cache_mutex);
    const Clock::time_point now = clock_override ? clock_override() : Clock::now();
    auto it = cache.find(folder);
    if (it != cache.end() && (it->second.lasting || young(it->second.checked, now))) {
      CacheEntry entry = it->second;
      lock.unlock();
      // The included files too: each is the same file, unchanged (the first
      // ones were looked at just now).
      const auto& kept = *entry.depends;
      if (kept.size() >= depends.size() && std::equal(depends.begin(), depends.end(), kept.begin()) &&
          unchanged(kept, depends.size())) {
        if (token) *token = RepoConfigToken{entry.checked, [d = std::move(entry.depends)] { return unchanged(*d); }};
        return entry.verdict;
      }
    }
  }
  // No lock is held while git reads: a folder whose configuration stalls the
  // read holds up no other folder.
  ReadTrace trace;
  Verdict verdict = read_verdict(folder, trace);
  const Clock::time_point checked = clock_now();
  depends.insert(depends.end(), trace.files.begin(), trace.files.end());
  auto shared = std::make_shared<const std::vector<Dependency>>(std::move(depends));
  if (token) *token = RepoConfigToken{checked, [d = shared] { return unchanged(*d); }};
  if (stamped && trace.cacheable) {
    std::lock_guard lock(cache_mutex);
    cache[folder] = CacheEntry{std::move(shared), checked, verdict.refusal,
                               verdict.lasting && verdict.refusal.has_value()};
  } else if (stamped) {
    std::lock_guard lock(cache_mutex);
    cache.erase(folder);
  }
  return verdict.refusal;
}

bool repo_config_verdict_holds(const std::filesystem::path&, const RepoConfigToken& token) {
  if (token.unchanged && !token.unchanged()) return false;
  return young(token.checked, clock_now());
}

void set_repo_config_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(cache_mutex);
  clock_override = std::move(clock);
}

void clear_repo_config_cache() {
  std::lock_guard lock(cache_mutex);
  cache.clear();
}

}  // namespace qm::git
