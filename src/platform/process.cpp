#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/child_reaper.h"
#include "platform/proc_info.h"

extern char** environ;

namespace qm {

// ---- Environment ----

Environment Environment::current() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

void Environment::set(std::string name, std::string value) {
  for (auto& [n, v] : pairs_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  pairs_.emplace_back(std::move(name), std::move(value));
}

void Environment::unset(std::string_view name) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == name; });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

ExitStatus decode_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.code = 128 + out.signal;
  }
  return out;
}

std::optional<std::string> find_executable(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  size_t pos = 0;
  for (;;) {
    size_t end = search_path.find(':', pos);
    std::string_view dir = search_path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return dir.empty() ? "./" + candidate : candidate;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

namespace {

// The live members of session `sid`, found without reading every process of
// the machine. A session holds only what its leader started: since we are a
// child subreaper, each such process is below the leader, or came back to us
// (or to a subreaper below either) when its parent ended. A member may sit
// below a process that has left the session, so the walk goes through every
// process down there. Nothing where that does not hold: we are no subreaper,
// or the kernel keeps no children lists.
std::optional<std::vector<pid_t>> session_members_below_us(pid_t sid) {
  if (!is_child_subreaper()) return std::nullopt;
  auto ours = list_child_pids(0);
  if (!ours) return std::nullopt;
  // The leader, while it is there, and the orphans that came back to us; the
  // other children we started lead sessions of their own.
  std::vector<pid_t> todo{sid};
  for (pid_t child : *ours)
    if (child != sid && !is_own_child(child)) todo.push_back(child);
  std::set<pid_t> seen;
  std::vector<pid_t> members;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    auto st = read_proc_stat(pid);
    if (!st) continue;  // gone
    if (st->session == sid && !st->ended()) members.push_back(pid);
    // Twice: while members die and are reaped, one listing can skip a child.
    for (int pass = 0; pass < 2; ++pass) {
      if (auto children = list_child_pids(pid)) {
        for (pid_t child : *children)
          if (!seen.count(child)) todo.push_back(child);
      }
    }
  }
  return members;
}

}  // namespace

void kill_session_members(pid_t sid) {
  if (sid <= 1) return;
  const pid_t self = ::getpid();
  std::set<pid_t> signalled;
  for (int round = 0; round < 5; ++round) {
    bool fresh = false;
    auto below = session_members_below_us(sid);
    for (pid_t member : below ? std::move(*below) : live_session_members(sid)) {
      if (member <= 1 || member == self) continue;
      if (signalled.insert(member).second) fresh = true;
      ::kill(member, SIGKILL);
    }
    if (!fresh) break;
  }
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat || stat->ended()) return std::nullopt;
  return ProcessIdentity{pid, stat->start_ticks};
}

void kill_processes(const std::vector<ProcessIdentity>& processes) {
  const pid_t self = ::getpid();
  for (const auto& p : processes) {
    if (p.pid <= 1 || p.pid == self) continue;
    // Held through a pidfd, the process checked is the one signalled.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0)));
    if (!pidfd.valid()) continue;  // gone
    auto now = process_identity(p.pid);
    if (!now || now->start_ticks != p.start_ticks) continue;
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
}

Status end_process_session(pid_t sid, int polite, std::chrono::milliseconds grace) {
  if (sid <= 1) return fail("no child process to kill");
  if (::kill(-sid, polite) < 0 && errno != ESRCH) return fail(Error::from_errno("kill"));
  // Give the session a moment to leave by itself; watch the leader without reaping it.
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(sid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno != EINTR) break;
    if (info.si_pid == sid) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever ignored the signal, background jobs in other groups included.
  kill_session_members(sid);
  return {};
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      link_(std::move(other.link_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    disown();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    link_ = std::move(other.link_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { disown(); }

void ChildProcess::disown() {
  if (pid_ <= 0 || status_) return;
  pid_t pid = std::exchange(pid_, -1);
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) != 0) {  // reaped now, or not ours to reap
    forget_own_child(pid);
    return;
  }
  // Still running: a small thread waits for it so it never lingers as a zombie.
  auto started = start_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_own_child(pid);
  });
  if (!started) log_line("process", "could not start a reaper thread: " + started.error().message);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    Error e = Error::from_errno("waitpid");
    if (e.errno_value == ECHILD) forget_own_child(pid_);
    return fail(std::move(e));
  }
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_wait_status(st);
  forget_own_child(pid_);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    Error e = Error::from_errno("waitpid");
    if (e.errno_value == ECHILD) forget_own_child(pid_);
    return fail(std::move(e));
  }
  status_ = decode_wait_status(st);
  forget_own_child(pid_);
  return *status_;
}

Status ChildProcess::kill(std::chrono::milliseconds grace, int polite) {
  if (pid_ <= 1) return fail("no child process to kill");
  if (link_) {
    // A reaped keeper ended its tree before it exited.
    if (status_) return {};
    if (polite != SIGKILL && polite != SIGSTOP && ::kill(-pid_, polite) < 0 && errno != ESRCH)
      return fail(Error::from_errno("kill"));
    if (polite != SIGKILL && link_->wait_ended(grace)) return {};
    link_->end();
    return {};
  }
  if (status_) {
    // Reaped: the number may name someone else by now. Only while nobody holds
    // it can processes of that session still be ours.
    if (::kill(pid_, 0) == 0 || errno == EPERM) return {};
    kill_session_members(pid_);
    return {};
  }
  return end_process_session(pid_, polite, grace);
}

// ---- job keeper ----

void JobKeeperLink::close() {
  std::lock_guard lock(mutex_);
  life_.reset();
}

bool JobKeeperLink::wait_ended(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{keeper_.get(), POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (n == 0) return false;
  }
}

namespace {

constexpr const char* kJobKeeperName = "quillmere-job-keeper";

// Beside the executable (installed, and the programs of a build); tests run
// from their own folders and take the build's.
const std::optional<std::string>& job_keeper_path() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    std::vector<std::filesystem::path> candidates;
    if (auto dir = executable_dir()) candidates.push_back(*dir / kJobKeeperName);
#ifdef QUILLMERE_KEEPER_BUILD_DIR
    candidates.push_back(std::filesystem::path(QUILLMERE_KEEPER_BUILD_DIR) / kJobKeeperName);
#endif
    for (const auto& c : candidates)
      if (::access(c.c_str(), X_OK) == 0) return c.string();
    return std::nullopt;
  }();
  return path;
}

}  // namespace

// ---- spawn ----

namespace {

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno("pipe2"));
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Error start_failure(const std::string& program, int err) {
  Error e("Could not start " + program + ": " + os_error_text(err));
  e.call = "posix_spawn";
  e.errno_value = err;
  return e;
}

}  // namespace

Result<ChildProcess> spawn_process(const ProcessSpec& spec, const SpawnOptions& options) {
  // The caller's environment as it stands: a copy per run costs an allocation per variable.
  std::optional<Environment> own;
  const Environment& env = spec.env ? *spec.env : own.emplace(Environment::current());
  std::string search_path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  auto path = find_executable(spec.program, search_path);
  if (!path) return fail(start_failure(spec.program, ENOENT));

  const bool kept = options.keeper != ChildKeeper::None;
  if (kept && !job_keeper_path()) {
    Error e("Could not start " + spec.program + ": " + kJobKeeperName + " is missing beside the program");
    e.errno_value = ENOENT;
    return fail(std::move(e));
  }
  std::vector<std::string> words;
  words.reserve(spec.args.size() + 4);
  if (kept) {
    words.push_back(*job_keeper_path());
    words.push_back(options.keeper == ChildKeeper::Job ? "job" : "launch");
    words.push_back(*path);
  }
  words.push_back(spec.program);
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  entries.reserve(env.pairs().size());
  for (const auto& [k, v] : env.pairs()) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::optional<std::pair<UniqueFd, UniqueFd>> in, out, err;
  if (options.input == ChildInput::Pipe) {
    in = TRY(make_pipe());
    posix_spawn_file_actions_adddup2(&setup.actions, in->first.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.output == ChildOutput::Pipe) {
    out = TRY(make_pipe());
    posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), 1);
    if (options.discard_stderr) {
      posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      err = TRY(make_pipe());
      posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), 2);
    }
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());
  // The keeper's descriptors: 3 reports a failed exec of the program, 4 is the job's life pipe.
  std::optional<std::pair<UniqueFd, UniqueFd>> report, life;
  if (kept) {
    report = TRY(make_pipe());
    posix_spawn_file_actions_adddup2(&setup.actions, report->second.get(), 3);
    if (options.keeper == ChildKeeper::Job) {
      life = TRY(make_pipe());
      posix_spawn_file_actions_adddup2(&setup.actions, life->first.get(), 4);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, life ? 5 : report ? 4 : 3);

  pid_t pid = -1;
  int rc;
  UniqueFd keeper_fd;
  {
    OwnChildGuard guard;
    rc = ::posix_spawn(&pid, kept ? job_keeper_path()->c_str() : path->c_str(), &setup.actions, &setup.attr,
                       argv.data(), envp.data());
    if (rc == 0) {
      guard.keep(pid);
      // Taken before anyone could reap it, so it names the keeper for good.
      if (kept) keeper_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
  }
  if (rc != 0) return fail(start_failure(spec.program, rc));
  ChildProcess child(pid);
  if (kept) {
    if (life) {
      life->first.reset();
      child.link_ = std::make_shared<JobKeeperLink>(std::move(life->second), std::move(keeper_fd));
    }
    // The pipe closes when the program has been executed; a failure sends its errno first.
    report->second.reset();
    int exec_error = 0;
    size_t got = 0;
    while (got < sizeof exec_error) {
      ssize_t n = ::read(report->first.get(), reinterpret_cast<char*>(&exec_error) + got, sizeof exec_error - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof exec_error && exec_error != 0) {
      (void)child.wait();
      return fail(start_failure(spec.program, exec_error));
    }
  }
  if (in) child.in_ = std::move(in->second);
  if (out) child.out_ = std::move(out->first);
  if (err) child.err_ = std::move(err->first);
  return child;
}

// ---- run to the end ----

namespace {

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether the child has ended (without reaping it) within `left`, watched
// through `pidfd` (opened here when the caller has none).
Result<bool> wait_for_exit(pid_t pid, UniqueFd pidfd, std::chrono::milliseconds left) {
  if (!pidfd.valid()) pidfd = open_pidfd(pid);
  if (!pidfd.valid()) {
    if (errno == ESRCH) return true;
    return fail(Error::from_errno("pidfd_open"));
  }
  const auto deadline = std::chrono::steady_clock::now() + left;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    pollfd p{pidfd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return fail(Error::from_errno("poll"));
  }
}

// While a thread collects a child's whole output, each write of the child
// wakes it, and under the ordinary policy each wake-up preempts the child
// when they share a core: on a busy machine, once for every line git writes.
// As a batch thread it reads when a core is free or the child blocks, and the
// run ends sooner; it gets the same share of the processor as before. Taken
// after the spawn, so the child (and what it starts) keeps the program's
// policy; a thread under any other policy is left as it is.
class ReadsWithoutPreempting {
 public:
  ReadsWithoutPreempting() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    sched_param none{};
    changed_ = ::sched_setscheduler(0, SCHED_BATCH, &none) == 0;
  }
  ~ReadsWithoutPreempting() {
    if (!changed_) return;
    sched_param none{};
    (void)::sched_setscheduler(0, SCHED_OTHER, &none);
  }
  ReadsWithoutPreempting(const ReadsWithoutPreempting&) = delete;
  ReadsWithoutPreempting& operator=(const ReadsWithoutPreempting&) = delete;

 private:
  bool changed_ = false;
};

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits) {
  auto child = TRY(spawn_process(spec, {.input = limits.input ? ChildInput::Pipe : ChildInput::DevNull}));
  const ReadsWithoutPreempting batch;
  ProcessOutput result;
  const auto start = std::chrono::steady_clock::now();
  UniqueFd in = std::move(child.stdin_fd());
  UniqueFd out = std::move(child.stdout_fd());
  UniqueFd err = std::move(child.stderr_fd());
  // A pipe's own end carries no other status flag, so none is lost here.
  for (int fd : {in.get(), out.get(), err.get()})
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string_view pending = limits.input ? std::string_view(*limits.input) : std::string_view();
  if (in.valid() && pending.empty()) in.reset();
  // Readable once the child has exited; kept separate from the pipes. One
  // serves the whole run: watched beside the pipes, or after them under a limit.
  UniqueFd exited;
  if (limits.until_child_exits || limits.timeout.count() > 0) exited = open_pidfd(child.pid());
  int watched_exit = limits.until_child_exits ? exited.get() : -1;

  bool stop = false;
  bool child_exited = false;  // seen through `exited`
  const bool watched = limits.watch_every.count() > 0 && limits.stalled;
  auto next_watch = start + limits.watch_every;
  char buf[65536];
  while ((out.valid() || err.valid() || in.valid()) && !stop) {
    int wait_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    if (limits.timeout.count() > 0) {
      auto left = limits.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (watched) {
      if (now >= next_watch) {
        next_watch = now + limits.watch_every;
        if (limits.stalled(child.pid())) {
          result.stalled = true;
          break;
        }
      }
      const int until_watch =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_watch - now).count());
      wait_ms = wait_ms < 0 ? until_watch : std::min(wait_ms, until_watch);
    }
    pollfd fds[4] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}, {watched_exit, POLLIN, 0}};
    int n = ::poll(fds, 4, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      (void)child.kill();
      (void)child.wait();
      return fail(Error::from_errno("poll"));
    }
    if (n == 0) continue;  // the deadline is checked at the top
    // The child is gone: take what is already in the pipes, then stop.
    const bool child_gone = fds[3].fd >= 0 && fds[3].revents != 0;
    if (child_gone) {
      child_exited = true;
      watched_exit = -1;
      in.reset();
      fds[0].revents = fds[1].revents = POLLIN;
      fds[2].revents = 0;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out : err;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) {
        if (child_gone) fd.reset();
        continue;
      }
      if (got <= 0) {
        fd.reset();
        continue;
      }
      if (i == 0) {
        if (result.out.size() + static_cast<size_t>(got) > limits.stdout_cap) {
          // Keep what fits, so a caller that only wants the head still gets all of it.
          result.out.append(buf, limits.stdout_cap - result.out.size());
          result.stdout_over_cap = true;
          stop = true;
          break;
        }
        result.out.append(buf, static_cast<size_t>(got));
      } else {
        size_t room = limits.stderr_cap > result.err.size() ? limits.stderr_cap - result.err.size() : 0;
        if (static_cast<size_t>(got) > room) result.stderr_truncated = true;
        result.err.append(buf, std::min(room, static_cast<size_t>(got)));
      }
      if (child_gone) --i;  // read this pipe again until it is empty
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t put = ::write(in.get(), pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<size_t>(put));
      else if (put < 0 && errno != EINTR && errno != EAGAIN) pending = {};  // the child closed its input
      if (pending.empty()) in.reset();
    }
  }
  // A child that closed its output but lingers still counts against the limit.
  if (!result.timed_out && !result.stdout_over_cap && !result.stalled && !child_exited && limits.timeout.count() > 0) {
    auto left = limits.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start);
    if (!TRY(wait_for_exit(child.pid(), std::move(exited), left))) result.timed_out = true;
  }
  if (result.timed_out || result.stdout_over_cap || result.stalled)
    (void)child.kill(std::chrono::milliseconds(100), SIGKILL);
  result.status = TRY(child.wait());
  return result;
}

}  // namespace qm
