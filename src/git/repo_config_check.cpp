#include "git/repo_config_check.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/text.h"
#include "core/unicode_text.h"
#include "git/git_runner.h"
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

struct FileStamps {
  std::optional<Stamp> config, worktree_config;
  std::optional<Identity> config_id, worktree_id;
};

struct CacheEntry {
  FileStamps stamps;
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

FileStamps read_stamps(const std::filesystem::path& git_dir) {
  FileStamps out;
  auto one = [&](const char* name, std::optional<Stamp>& stamp, std::optional<Identity>& id) {
    auto st = stat_of(git_dir / name, true);
    if (!st) return;
    stamp = Stamp{st->st_mtim.tv_sec, st->st_mtim.tv_nsec};
    id = Identity{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino), st->st_size, *stamp,
                  Stamp{st->st_ctim.tv_sec, st->st_ctim.tv_nsec}};
  };
  one("config", out.config, out.config_id);
  one("config.worktree", out.worktree_config, out.worktree_id);
  return out;
}

bool fresh(const CacheEntry& entry, const FileStamps& now_stamps, Clock::time_point now) {
  if (entry.lasting)
    return entry.stamps.config_id == now_stamps.config_id && entry.stamps.worktree_id == now_stamps.worktree_id;
  if (entry.stamps.config != now_stamps.config || entry.stamps.worktree_config != now_stamps.worktree_config)
    return false;
  auto elapsed = now < entry.checked ? Clock::duration::zero() : now - entry.checked;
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

bool fsmonitor_value_is_safe(std::string_view v) { return boolean_value(v); }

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
  auto run = run_process({.program = "git", .args = std::move(args), .env = git_environment()},
                         {.timeout = limits.timeout, .stdout_cap = limits.stdout_cap, .stderr_cap = limits.stderr_cap});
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
                       std::set<std::filesystem::path>& seen) {
  for (const auto& s : settings) {
    if (!is_include_key(s.key)) continue;
    auto target = include_target(folder, s.origin, s.value);
    if (!target) continue;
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
    auto nested = check_includes(folder, split_settings(text, false, true), depth + 1, seen);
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

Verdict read_verdict(const std::filesystem::path& folder) {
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
  auto verdict = check_includes(folder, repository_settings, 0, seen);
  if (verdict.refusal) return verdict;
  auto full = read_config(folder, {"config", "--list", "--show-scope", "--includes", "-z"});
  if (!full.out) return full.verdict;
  const std::string listing = to_lossy_utf8(*full.out);
  const auto settings = split_settings(listing, true, false);
  if (auto refusal = scan_settings(settings)) return {refusal};
  if (holds_worktree_key(settings)) return {check_work_tree(folder)};
  return {};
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
  bool refused = false;
  if (k == "diff.external") refused = true;
  else if (k == "core.fsmonitor") refused = !fsmonitor_value_is_safe(value);
  else if (driver_key(k, "diff.", ".textconv") || driver_key(k, "diff.", ".command")) refused = true;
  // Settings that name a program git starts for transport, signing, merging or credentials.
  else if (k == "core.sshcommand" || k == "core.gitproxy" || k == "core.askpass" || k == "core.alternaterefscommand")
    refused = true;
  else if (driver_key(k, "gpg.", ".program") || k == "gpg.ssh.defaultkeycommand") refused = true;
  // Editors, pagers, filters and tools that other subcommands start.
  else if (k == "core.editor" || k == "core.pager" || k == "sequence.editor" || k == "interactive.difffilter" ||
           k == "imap.tunnel" || k == "instaweb.httpd" || k == "uploadpack.packobjectshook")
    refused = true;
  else if (k.starts_with("pager.")) refused = !boolean_value(value);
  else if (driver_key(k, "difftool.", ".cmd") || driver_key(k, "difftool.", ".path") ||
           driver_key(k, "mergetool.", ".cmd") || driver_key(k, "mergetool.", ".path") ||
           driver_key(k, "guitool.", ".cmd") || driver_key(k, "man.", ".cmd") || driver_key(k, "man.", ".path") ||
           driver_key(k, "browser.", ".cmd") || driver_key(k, "browser.", ".path") ||
           driver_key(k, "tar.", ".command") || driver_key(k, "trailer.", ".command") ||
           driver_key(k, "trailer.", ".cmd"))
    refused = true;
  else if (k.starts_with("sendemail.") && k.ends_with("cmd")) refused = true;
  else if (k.starts_with("sendemail.") && k.ends_with(".smtpserver")) refused = value.starts_with('/');
  else if (driver_key(k, "submodule.", ".update")) refused = value.starts_with('!');
  else if (driver_key(k, "remote.", ".vcs")) refused = true;
  else if (driver_key(k, "merge.", ".driver")) refused = true;
  else if (driver_key(k, "remote.", ".uploadpack") || driver_key(k, "remote.", ".receivepack")) refused = true;
  else if (k == "protocol.allow") refused = ascii_lower(value) == "always";
  else if (k == "protocol.ext.allow") refused = ascii_lower(value) != "never";
  else if (driver_key(k, "credential.", ".helper"))
    refused = value.starts_with('!') || value.find('/') != std::string_view::npos;
  if (refused) return general_refusal(key);
  return std::nullopt;
}

std::optional<std::string> scan_repo_config(std::string_view raw) {
  const std::string text = to_lossy_utf8(raw);
  return scan_settings(split_settings(text, true, false));
}

std::optional<std::string> check_repo_config(const std::filesystem::path& folder, RepoConfigToken* token) {
  std::error_code ec;
  const std::filesystem::path git_dir = folder / ".git";
  const bool stamped = std::filesystem::is_directory(git_dir, ec);
  FileStamps stamps;
  if (stamped) stamps = read_stamps(git_dir);

  if (stamped) {
    std::lock_guard lock(cache_mutex);
    const Clock::time_point now = clock_override ? clock_override() : Clock::now();
    auto it = cache.find(folder);
    if (it != cache.end() && fresh(it->second, stamps, now)) {
      if (token) *token = RepoConfigToken{it->second.checked};
      return it->second.verdict;
    }
  }
  // No lock is held while git reads: a folder whose configuration stalls the
  // read holds up no other folder.
  Verdict verdict = read_verdict(folder);
  const Clock::time_point checked = clock_now();
  if (token) *token = RepoConfigToken{checked};
  if (stamped) {
    std::lock_guard lock(cache_mutex);
    cache[folder] = CacheEntry{stamps, checked, verdict.refusal, verdict.lasting && verdict.refusal.has_value()};
  }
  return verdict.refusal;
}

bool repo_config_verdict_holds(const std::filesystem::path& folder, const RepoConfigToken& token) {
  std::error_code ec;
  const std::filesystem::path git_dir = folder / ".git";
  FileStamps stamps;
  if (std::filesystem::is_directory(git_dir, ec)) {
    stamps = read_stamps(git_dir);
    std::lock_guard lock(cache_mutex);
    auto it = cache.find(folder);
    if (it == cache.end() || it->second.checked != token.checked ||
        it->second.stamps.config != stamps.config || it->second.stamps.worktree_config != stamps.worktree_config)
      return false;
  }
  const Clock::time_point now = clock_now();
  auto elapsed = now < token.checked ? Clock::duration::zero() : now - token.checked;
  return elapsed < std::chrono::seconds(5);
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
