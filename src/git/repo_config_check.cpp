#include "git/repo_config_check.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/text.h"
#include "core/unicode_text.h"
#include "git/git_runner.h"

namespace qm::git {
namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const Stamp&) const = default;
};

struct CacheEntry {
  std::optional<Stamp> config;
  std::optional<Stamp> worktree_config;
  Clock::time_point checked;
  std::optional<std::string> verdict;
};

// The cache lock is taken after git_runner_lock and held across the configuration read.
std::mutex cache_mutex;
std::map<std::filesystem::path, CacheEntry> cache;  // paths compare component by component
std::function<Clock::time_point()> clock_override;

std::optional<Stamp> config_stamp(const std::filesystem::path& git_dir, const char* name) {
  struct stat st{};
  if (::stat((git_dir / name).c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::string general_refusal(std::string_view key) {
  return "Quillmere does not run Git in this folder: its repository config sets `" + std::string(key) +
         "`, which runs a command. Remove that setting, or use Git in a terminal if you trust this repository.";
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

bool fsmonitor_value_is_safe(std::string_view v) {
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

std::optional<std::string> read_verdict(const std::filesystem::path& folder) {
  const GitLimits limits = git_limits();
  auto run = run_process(
      {.program = "git",
       .args = {"-C", folder.string(), "config", "--list", "--show-scope", "--includes", "-z"},
       .env = git_environment()},
      {.timeout = limits.timeout, .stdout_cap = limits.stdout_cap, .stderr_cap = limits.stderr_cap});
  // Git that cannot start fails the run that follows with the runner's own sentence.
  if (!run) return std::nullopt;
  auto could_not_check = [](std::string detail) {
    return "Quillmere could not check this repository's Git configuration (" + detail +
           "). Git 2.26 or newer is required.";
  };
  if (run->timed_out) return timeout_sentence(limits.timeout);
  if (run->stdout_over_cap) return oversize_sentence(limits.stdout_cap);
  if (run->status.code != 0 || run->status.signal != 0) {
    std::string detail = run->err.empty() ? "unknown error" : first_error_line(run->err);
    return could_not_check(detail);
  }
  return scan_repo_config(run->out);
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
  else if (driver_key(k, "gpg.", ".program")) refused = true;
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
  std::string_view out = text;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t scope_end = out.find('\0', pos);
    if (scope_end == std::string_view::npos) break;
    std::string_view scope = out.substr(pos, scope_end - pos);
    pos = scope_end + 1;
    size_t kv_end = out.find('\0', pos);
    std::string_view kv = out.substr(pos, kv_end == std::string_view::npos ? std::string_view::npos : kv_end - pos);
    pos = kv_end == std::string_view::npos ? out.size() : kv_end + 1;
    if (scope != "local" && scope != "worktree") continue;
    size_t lf = kv.find('\n');
    std::string_view key = kv.substr(0, lf);
    std::string_view value = lf == std::string_view::npos ? std::string_view() : kv.substr(lf + 1);
    if (key.empty()) continue;
    if (auto refusal = refused_setting(key, value)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> check_repo_config(const std::filesystem::path& folder) {
  std::unique_lock lock(cache_mutex, std::defer_lock);
  lock.lock();
  const Clock::time_point now = clock_override ? clock_override() : Clock::now();
  lock.unlock();

  std::error_code ec;
  const std::filesystem::path git_dir = folder / ".git";
  const bool stamped = std::filesystem::is_directory(git_dir, ec);
  std::optional<Stamp> config, worktree_config;
  if (stamped) {
    config = config_stamp(git_dir, "config");
    worktree_config = config_stamp(git_dir, "config.worktree");
  }

  lock.lock();
  if (stamped) {
    auto it = cache.find(folder);
    if (it != cache.end() && it->second.config == config && it->second.worktree_config == worktree_config) {
      auto elapsed = now < it->second.checked ? Clock::duration::zero() : now - it->second.checked;
      if (elapsed < std::chrono::seconds(5)) return it->second.verdict;
    }
  }
  std::optional<std::string> verdict = read_verdict(folder);
  if (stamped) cache[folder] = CacheEntry{config, worktree_config, now, verdict};
  return verdict;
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
