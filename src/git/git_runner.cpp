#include "git/git_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/unicode_text.h"
#include "platform/proc_info.h"
#include "git/repo_config_check.h"

namespace qm::git {
namespace {

std::mutex limits_mutex;  // a leaf
GitLimits current_limits;

// The locks of one repository. One repository's runs never wait on another's:
// a run that git holds up (a FIFO it opens, a slow remote) holds up only its own.
struct RepositoryLocks {
  std::mutex runner;     // one git process of ours at a time in this repository
  std::mutex operation;  // an operation's several runs are never interleaved with another's
};

std::mutex registry_mutex;  // a leaf, held only to find or add an entry
// Entries are never removed: one per repository opened, and a holder's reference stays valid.
// A repository is its top folder: the same folder (device and inode) under
// every spelling and link, found with one look instead of a walk of each component.
std::map<std::pair<dev_t, ino_t>, std::unique_ptr<RepositoryLocks>> registry;
// Folders that cannot be looked at (gone): by their spelling.
std::map<std::filesystem::path, std::unique_ptr<RepositoryLocks>> unseen_registry;
thread_local bool operation_lock_held = false;

RepositoryLocks& locks_of(const std::filesystem::path& folder) {
  const std::filesystem::path top = find_repo_root(folder).value_or(folder);
  struct stat st {};
  const bool seen = ::stat(top.c_str(), &st) == 0;
  std::error_code ec;
  const std::filesystem::path spelled = seen ? std::filesystem::path() : std::filesystem::absolute(top, ec).lexically_normal();
  std::lock_guard lock(registry_mutex);
  auto& slot = seen ? registry[{st.st_dev, st.st_ino}] : unseen_registry[spelled];
  if (!slot) slot = std::make_unique<RepositoryLocks>();
  return *slot;
}

std::string plural(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string describe_duration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d.count() % 60000 == 0) return plural(d.count() / 60000, "minute");
  if (d.count() % 1000 == 0) return plural(d.count() / 1000, "second");
  return plural(d.count(), "millisecond");
}

std::string describe_size(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return plural(static_cast<long long>(bytes), "byte");
}

// Subcommands that keep the repository's hooks: the ones users rely on them for.
bool keeps_hooks(std::string_view sub) {
  static constexpr std::array<std::string_view, 6> kept = {"commit", "switch", "pull", "push", "cherry-pick", "revert"};
  for (auto k : kept)
    if (sub == k) return true;
  return false;
}

// Subcommands that create commits: they sign as the user's configuration asks.
bool creates_commits(std::string_view sub) {
  return sub == "commit" || sub == "cherry-pick" || sub == "revert" || sub == "pull";
}

// Subcommands that would otherwise go on into submodules, whose configuration
// the check never read.
bool may_recurse(std::string_view sub) { return sub == "fetch" || sub == "pull" || sub == "push"; }

// Runs that may rightly take long: they reach a remote or run the user's hooks.
// Every other run of an operation has the shorter limit, so one that git holds
// up (a FIFO in the work tree) ends soon.
bool may_take_long(std::string_view sub) { return keeps_hooks(sub) || sub == "fetch"; }

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string allowed_protocols(const std::optional<std::string>& users) {
  static constexpr std::array<std::string_view, 5> ours = {"file", "git", "http", "https", "ssh"};
  std::string out;
  for (auto p : ours) {
    bool kept = !users;
    if (users)
      for (size_t pos = 0; pos <= users->size();) {
        size_t colon = users->find(':', pos);
        if (colon == std::string::npos) colon = users->size();
        if (std::string_view(*users).substr(pos, colon - pos) == p) kept = true;
        pos = colon + 1;
      }
    if (!kept) continue;
    if (!out.empty()) out.push_back(':');
    out.append(p);
  }
  // An empty list would allow every transport.
  return out.empty() ? "none" : out;
}

}  // namespace

std::string timeout_sentence(std::chrono::milliseconds limit) {
  return "Git did not finish within " + describe_duration(limit) + " and was stopped.";
}

std::string stall_sentence(std::chrono::milliseconds limit) {
  return "Git made no progress for " + describe_duration(limit) + " (nothing came from the remote) and was stopped.";
}

std::string oversize_sentence(size_t cap) {
  return "Git's output is larger than " + describe_size(cap) + "; use Git in a terminal for this.";
}

GitLimits git_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_git_limits(const GitLimits& limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

namespace {

Environment build_git_environment() {
  Environment env = Environment::current();
  // Each of these would aim git at a repository other than the folder we name.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "LANGUAGE"})
    env.unset(name);
  env.set("GIT_OPTIONAL_LOCKS", "0");
  env.set("GIT_LITERAL_PATHSPECS", "1");
  env.set("GIT_TERMINAL_PROMPT", "0");
  // Only the transports git itself speaks, whatever a configuration allows:
  // no "ext::" or other helper program. A narrower list of the user's is kept.
  env.set("GIT_ALLOW_PROTOCOL", allowed_protocols(env.get("GIT_ALLOW_PROTOCOL")));
  env.set("GIT_PROTOCOL_FROM_USER", "0");
  // Callers match git's English messages.
  env.set("LC_ALL", "C.UTF-8");
  return env;
}

// The last environment built, and the program's environment it was built from
// (each entry's text): reused while that is unchanged, which a compare of the
// entries tells without building anything.
struct EnvironmentCache {
  std::mutex mutex;  // a leaf
  std::vector<std::string> from;
  Environment built;
  bool valid = false;
};

bool environ_unchanged(const std::vector<std::string>& from) {
  size_t i = 0;
  for (char** e = environ; e && *e; ++e, ++i)
    if (i >= from.size() || from[i] != *e) return false;
  return i == from.size();
}

// Where "git" is on PATH, found once per PATH as a shell's command hash does,
// and searched again when that file is no longer an executable regular file.
struct ProgramCache {
  std::mutex mutex;  // a leaf
  std::string search_path;
  std::string program;
};

bool still_executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// What the user chose for the network runs, in the environment or in their
// system or global configuration (read outside any repository: the
// repository's own choice is no user's).
struct UserNetworkChoices {
  // A low-speed limit for every URL. One for a URL needs no look: git prefers it to ours.
  bool low_speed = false;
  // An ssh command or variant: theirs runs as they wrote it.
  bool ssh_command = false;
};

UserNetworkChoices user_network_choices(const Environment& env, const std::string& program,
                                        std::chrono::milliseconds timeout) {
  UserNetworkChoices out;
  out.low_speed = env.get("GIT_HTTP_LOW_SPEED_LIMIT") || env.get("GIT_HTTP_LOW_SPEED_TIME");
  out.ssh_command = env.get("GIT_SSH_COMMAND") || env.get("GIT_SSH") || env.get("GIT_SSH_VARIANT");
  auto run = run_process(
      {.program = program,
       .args = {"-C", "/", "config", "--get-regexp", "^(http\\.lowspeed(limit|time)|core\\.sshcommand|ssh\\.variant)$"},
       .env = env},
      {.timeout = timeout, .stdout_cap = 64 << 10, .stderr_cap = 4 << 10, .until_child_exits = true});
  if (!run || run->timed_out || !run->status.success()) return out;
  // One "<key> <value>" line per setting, the key in lower case.
  for (size_t pos = 0; pos < run->out.size();) {
    size_t end = run->out.find('\n', pos);
    if (end == std::string::npos) end = run->out.size();
    const std::string_view line = std::string_view(run->out).substr(pos, end - pos);
    if (line.starts_with("http.")) out.low_speed = true;
    else if (!line.empty()) out.ssh_command = true;
    pos = end + 1;
  }
  return out;
}

// ssh as git starts it, giving up on a server that answers neither its
// connection (the banner included) nor its keep-alives within `stall`.
std::string keepalive_ssh_command(std::chrono::seconds stall) {
  const long long total = std::max<long long>(stall.count(), 1);
  const long long interval = std::max<long long>(total / 4, 1);
  return "ssh -o ConnectTimeout=" + std::to_string(total) + " -o ServerAliveInterval=" + std::to_string(interval) +
         " -o ServerAliveCountMax=" + std::to_string(std::max<long long>(total / interval, 1));
}

// Watches a network run's whole process tree. It is still when no process of
// it reads, writes or computes, and none starts or ends. A tree that stays
// still for the limit while every process in it is git's own (git itself and
// the programs of its exec path, but not its HTTP helper, which has its own
// limit) is waiting on a remote that sends nothing: git servers send a
// keep-alive every few seconds while they prepare a pack or run a hook. A
// program of anyone else's in the tree (ssh, a credential helper, a hook, a
// proxy) may rightly wait, for a person at a dialog say, so it is never cut short.
class SilenceWatch {
 public:
  SilenceWatch(std::chrono::milliseconds limit, std::string program, Environment env)
      : limit_(limit), program_(std::move(program)), env_(std::move(env)) {}

  bool stalled(pid_t root) {
    const auto now = std::chrono::steady_clock::now();
    Sample sample;
    std::vector<Program> exes;
    bool every_one_seen = true;
    collect(root, sample, exes, every_one_seen, 0);
    if (!last_ || sample != *last_) {
      last_ = std::move(sample);
      since_ = now;
      return false;
    }
    if (now - since_ < limit_) return false;
    // A process whose counts or program cannot be read could be busy: no verdict on it.
    return every_one_seen && only_gits_own(exes);
  }

 private:
  struct Sample {
    std::vector<pid_t> pids;
    uint64_t io_bytes = 0, cpu_ns = 0;
    bool operator==(const Sample&) const = default;
  };

  struct Program {
    std::filesystem::path exe;
    std::vector<std::string> cmdline;
  };

  static void collect(pid_t pid, Sample& sample, std::vector<Program>& exes, bool& every_one_seen, int depth) {
    sample.pids.push_back(pid);
    if (auto activity = read_proc_activity(pid)) {
      sample.io_bytes += activity->io_bytes;
      sample.cpu_ns += activity->cpu_ns;
    } else {
      every_one_seen = false;
    }
    if (auto exe = read_proc_exe(pid)) {
      auto words = read_proc_cmdline(pid);
      exes.push_back({std::filesystem::path(std::move(*exe)), words ? std::move(*words) : std::vector<std::string>{}});
    } else {
      every_one_seen = false;
    }
    auto children = list_child_pids(pid);
    if (!children || depth >= 32) {
      every_one_seen = false;
      return;
    }
    for (pid_t child : *children) collect(child, sample, exes, every_one_seen, depth + 1);
  }

  // git starts a local remote's upload-pack or receive-pack through the shell.
  bool gits_own_shell(const Program& p) const {
    if (p.exe != shell_ || p.cmdline.size() < 3 || p.cmdline[1] != "-c") return false;
    return p.cmdline[2].starts_with("git-upload-pack ") || p.cmdline[2].starts_with("git-receive-pack ");
  }

  bool only_gits_own(const std::vector<Program>& exes) {
    if (!exec_path_) {
      exec_path_ = std::filesystem::path();
      auto run = run_process({.program = program_, .args = {"--exec-path"}, .env = env_},
                             {.timeout = std::chrono::seconds(10), .stdout_cap = 4 << 10, .stderr_cap = 4 << 10,
                              .until_child_exits = true});
      std::error_code ec;
      if (run && !run->timed_out && run->status.success()) {
        std::string text = run->out;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        auto real = std::filesystem::canonical(text, ec);
        if (!ec) exec_path_ = real;
      }
      git_ = std::filesystem::canonical(program_, ec);
      shell_ = std::filesystem::canonical("/bin/sh", ec);
    }
    if (exec_path_->empty()) return false;
    for (const auto& p : exes) {
      if (p.exe.filename().string().starts_with("git-remote-http")) return false;
      if (p.exe != git_ && p.exe.parent_path() != *exec_path_ && !gits_own_shell(p)) return false;
    }
    return true;
  }

  std::chrono::milliseconds limit_;
  std::string program_;
  Environment env_;
  std::optional<Sample> last_;
  std::chrono::steady_clock::time_point since_;
  std::optional<std::filesystem::path> exec_path_;
  std::filesystem::path git_;
  std::filesystem::path shell_;
};

}  // namespace

Environment git_environment() {
  static EnvironmentCache cache;
  std::lock_guard lock(cache.mutex);
  if (!cache.valid || !environ_unchanged(cache.from)) {
    cache.from.clear();
    for (char** e = environ; e && *e; ++e) cache.from.emplace_back(*e);
    cache.built = build_git_environment();
    cache.valid = true;
  }
  return cache.built;
}

std::string git_program(const Environment& env) {
  static ProgramCache cache;
  const std::string search_path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::lock_guard lock(cache.mutex);
  if (cache.program.empty() || cache.search_path != search_path || !still_executable(cache.program)) {
    cache.search_path = search_path;
    cache.program = find_executable("git", search_path).value_or("");
  }
  // Not found: the spawn's own search reports it.
  return cache.program.empty() ? "git" : cache.program;
}

std::optional<std::string_view> git_subcommand(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i] == "-c") i += 2;
  if (i >= args.size()) return std::nullopt;
  return std::string_view(args[i]);
}

std::vector<std::string> prepare_git_args(std::vector<std::string> args) {
  size_t i = 0;
  while (i < args.size() && args[i] == "-c") i += 2;
  if (i >= args.size()) return args;
  if (may_recurse(args[i])) {
    static const std::string no_recursion = "--no-recurse-submodules";
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, no_recursion);
    return args;
  }
  if (args[i] != "status" && args[i] != "diff") return args;
  for (const auto& a : args)
    if (a.starts_with("--ignore-submodules")) return args;
  static const std::string skip_submodules = "--ignore-submodules=all";
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, skip_submodules);
  return args;
}

std::vector<std::string> git_command_line(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> line = {"-C",          folder.string(), "-c", "core.fsmonitor=false",
                                   "-c",          "log.showSignature=false", "-c", "core.quotePath=false"};
  // No run enters a submodule: git there would read a configuration nobody checked.
  for (const char* setting : {"submodule.recurse=false", "fetch.recurseSubmodules=false", "push.recurseSubmodules=no",
                              "status.submoduleSummary=false"}) {
    line.push_back("-c");
    line.push_back(setting);
  }
  auto sub = git_subcommand(args);
  if (!sub || !keeps_hooks(*sub)) {
    static const std::string no_hooks = "core.hooksPath=/dev/null";
    line.push_back("-c");
    line.push_back(no_hooks);
  }
  // Only the runs that make commits may sign; nothing else starts a signing program.
  if (!sub || !creates_commits(*sub)) {
    for (const char* setting : {"commit.gpgSign=false", "tag.gpgSign=false", "push.gpgSign=false"}) {
      line.push_back("-c");
      line.push_back(setting);
    }
  }
  auto prepared = prepare_git_args(args);
  line.insert(line.end(), std::make_move_iterator(prepared.begin()), std::make_move_iterator(prepared.end()));
  return line;
}

Result<RawGitResult> spawn_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               const GitRunOptions& options) {
  bool nul = holds_nul(folder.native());
  for (const auto& a : args) nul = nul || holds_nul(a);
  if (nul) return fail("Git arguments cannot contain NUL bytes.");

  const GitLimits limits = git_limits();
  const auto sub = git_subcommand(args);
  const auto timeout =
      operation_lock_held && sub && may_take_long(*sub) ? limits.operation_timeout : limits.timeout;
  const size_t cap = std::min(limits.stdout_cap, options.stdout_cap.value_or(limits.stdout_cap));

  // The check runs outside the runner lock, so one folder whose configuration
  // is slow to read holds up no other; a verdict that went stale while this
  // run waited for the lock is taken again.
  // The verdict was taken just now; only a run that had to wait for the lock takes it again.
  std::unique_lock runner(locks_of(folder).runner, std::defer_lock);
  for (;;) {
    RepoConfigToken token;
    if (auto refusal = check_repo_config(folder, &token)) return fail(*refusal);
    if (runner.try_lock()) break;
    runner.lock();
    if (repo_config_verdict_holds(folder, token)) break;
    runner.unlock();
  }

  Environment env = git_environment();
  std::string program = git_program(env);
  std::vector<std::string> line = git_command_line(folder, args);
  // A remote that stops sending would hold a fetch, pull or push up to its
  // whole time limit: each transport gets a bound on that silence.
  RunLimits run_limits{.timeout = timeout, .stdout_cap = cap, .stderr_cap = limits.stderr_cap, .until_child_exits = true};
  const bool network = sub && may_recurse(*sub) && limits.stall_time.count() > 0;
  if (network) {
    const UserNetworkChoices user = user_network_choices(env, program, limits.timeout);
    std::vector<std::string> bounds;
    if (!user.low_speed)
      bounds.insert(bounds.end(), {"-c", "http.lowSpeedLimit=1", "-c",
                                   "http.lowSpeedTime=" + std::to_string(limits.stall_time.count())});
    if (!user.ssh_command) bounds.insert(bounds.end(), {"-c", "core.sshCommand=" + keepalive_ssh_command(limits.stall_time)});
    line.insert(line.begin() + 2, bounds.begin(), bounds.end());  // after "-C <folder>"
    auto watch = std::make_shared<SilenceWatch>(limits.stall_time, program, env);
    run_limits.watch_every = std::clamp<std::chrono::milliseconds>(limits.stall_time / 8, std::chrono::milliseconds(100),
                                                                    std::chrono::seconds(1));
    run_limits.stalled = [watch](pid_t root) { return watch->stalled(root); };
  }
  auto run = run_process({.program = std::move(program), .args = std::move(line), .env = std::move(env)}, run_limits);
  if (!run) {
    int err = run.error().errno_value;
    return fail("git spawn failed: " + (err != 0 ? os_error_text(err) : run.error().message));
  }
  if (run->timed_out) return fail(timeout_sentence(timeout));
  if (run->stalled) return fail(stall_sentence(limits.stall_time));
  RawGitResult raw{static_cast<uint32_t>(run->status.code), std::move(run->out), std::move(run->err)};
  if (run->stdout_over_cap) {
    if (options.over_cap == GitRunOptions::OverCap::Fail)
      return fail(oversize_sentence(cap));
    raw.exit_code = 0;
    raw.err.clear();
  }
  return raw;
}

std::string first_error_line(std::string_view err) {
  std::string text = to_lossy_utf8(err);
  size_t lf = text.find('\n');
  if (lf != std::string::npos) {
    text.resize(lf);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.empty()) return "git error";
  return text;
}

std::string run_error_sentence(std::string_view err) {
  std::string line = first_error_line(err);
  std::string_view rest = line;
  while (rest.starts_with("fatal: ")) rest.remove_prefix(7);
  return std::string(rest);
}

Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const GitRunOptions& options) {
  auto raw = TRY(spawn_git(folder, args, options));
  if (raw.exit_code == 0) return to_lossy_utf8(raw.out);
  return fail(run_error_sentence(raw.err));
}

Status run_git_status(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  TRY(run_git(folder, args));
  return {};
}

std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& folder) {
  std::filesystem::path dir = folder;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // a trailing "/"
  for (int i = 0; i < 8 && !dir.empty(); ++i) {
    std::error_code ec;
    if (std::filesystem::exists(dir / ".git", ec)) return dir;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return std::nullopt;
}

GitOperationLock::GitOperationLock(const std::filesystem::path& folder) : mutex_(&locks_of(folder).operation) {
  mutex_->lock();
  operation_lock_held = true;
}

GitOperationLock::~GitOperationLock() {
  operation_lock_held = false;
  mutex_->unlock();
}

bool holds_git_operation_lock() { return operation_lock_held; }

}  // namespace qm::git
