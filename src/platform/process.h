#pragma once
// Child processes: the one spawn call, reaping, and the one kill routine.
//
// spawn_process starts a program with posix_spawn in a session of its own
// (POSIX_SPAWN_SETSID: no controlling terminal, so nothing it runs can prompt),
// default signal dispositions and an empty mask, only descriptors 0-2 (stdin
// /dev/null unless input is given), and exactly the given environment and
// folder. Every descriptor we open is O_CLOEXEC.
//
// end_process_session is the kill routine shared by terminals and one-shot
// runs: a polite signal to the child's process group, a short grace, then
// SIGKILL to every live member of its session.
//
// run_process runs a program to its end with a time limit and output caps,
// draining stdout and stderr together with poll.
//
// A child started with a keeper runs below quillmere-job-keeper (found beside
// the executable), a child subreaper of ours: every process the child starts,
// however it detaches, stays below the keeper. A job's keeper ends that whole
// tree when the child ends, when the job is closed (JobKeeperLink::end) and
// when the program is gone, however it ended. Nothing is added to the child's
// environment for it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm {

// An ordered set of environment variables; setting a name again replaces its value in place.
class Environment {
 public:
  Environment() = default;
  // The program's own environment.
  static Environment current();
  void set(std::string name, std::string value);
  void unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct ExitStatus {
  int code = 0;    // exit code when the child exited
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
};

// The status waitpid reported, decoded; a signal also sets code to 128 + signal.
ExitStatus decode_wait_status(int status);

// Finds an executable on a ":"-separated search path: the first regular file
// with an execute bit. A name holding "/" is returned unchanged.
std::optional<std::string> find_executable(std::string_view name, std::string_view search_path);

// SIGKILLs every live process of the session until a listing shows none that
// was not already signalled. Never signals pid 1 or ourselves.
void kill_session_members(pid_t sid);

// A process as seen at one moment: its start time (clock ticks after boot)
// tells it apart from a later process that reuses the pid.
struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
};

// The identity of a live process, or nothing when it has ended.
std::optional<ProcessIdentity> process_identity(pid_t pid);

// SIGKILLs each listed process that is still the one seen: one whose pid now
// names a process started at another time (or nothing) is left alone. Never
// signals pid 1 or ourselves.
void kill_processes(const std::vector<ProcessIdentity>& processes);

// Ends a child that leads its own session: `polite` to its process group, up
// to `grace` for the leader to leave (watched without reaping it), then
// SIGKILL to every live process of the session. A session already gone is no failure.
Status end_process_session(pid_t sid, int polite, std::chrono::milliseconds grace);

struct ProcessSpec {
  // Looked up on the PATH of `env` (our own PATH when `env` has none) unless it holds "/".
  std::string program;
  std::vector<std::string> args = {};  // without argv[0], which is `program`
  std::optional<std::filesystem::path> cwd = std::nullopt;
  std::optional<Environment> env = std::nullopt;  // our own environment when absent
};

enum class ChildInput { DevNull, Pipe };
enum class ChildOutput { DevNull, Pipe };
// None: the child is started directly. Job: below a keeper that ends the
// child's whole tree with the child, the job or the program. Launch: below a
// keeper that stays while anything of the tree runs, also after we end (an
// app that lives on by itself); the tree is the keeper's descendants.
enum class ChildKeeper { None, Job, Launch };

struct SpawnOptions {
  ChildInput input = ChildInput::DevNull;
  ChildOutput output = ChildOutput::Pipe;  // stdout and stderr alike
  bool discard_stderr = false;             // stderr to /dev/null even when stdout is a pipe
  ChildKeeper keeper = ChildKeeper::None;
};

// The tie between the program and a job's keeper: while `life` is open the
// keeper holds the tree; once it closes (here, or by the program's end) the
// keeper ends every process below it and exits.
class JobKeeperLink {
 public:
  JobKeeperLink(UniqueFd life, UniqueFd keeper) : life_(std::move(life)), keeper_(std::move(keeper)) {}
  // Closes the tie; later calls only wait.
  void close();
  // Waits up to `limit` for the keeper to have ended (it ends after its tree).
  bool wait_ended(std::chrono::milliseconds limit);
  // close, then wait_ended.
  void end(std::chrono::milliseconds limit = std::chrono::seconds(25)) {
    close();
    (void)wait_ended(limit);
  }

 private:
  std::mutex mutex_;
  UniqueFd life_;
  UniqueFd keeper_;  // a pidfd
};

// A started child. Move-only. Dropping it unreaped does not kill it; it is
// reaped in the background so no zombie stays behind.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Takes charge of a child started elsewhere (a terminal's): reaped and
  // ended like one of ours.
  static ChildProcess adopt(pid_t pid) { return ChildProcess(pid); }

  // The keeper's number for a child started with one: its tree is the keeper's descendants.
  pid_t pid() const { return pid_; }
  // The tie to a job keeper (null unless started with ChildKeeper::Job).
  const std::shared_ptr<JobKeeperLink>& job_link() const { return link_; }
  // The pipes of the options' choice (invalid otherwise). Callers may take them.
  UniqueFd& stdin_fd() { return in_; }
  UniqueFd& stdout_fd() { return out_; }
  UniqueFd& stderr_fd() { return err_; }

  // Nothing while the child runs, its status once it has ended.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // end_process_session for this child (a reaped child's number is never
  // signalled). A job's child gets `polite` (unless it is SIGKILL), then its
  // keeper ends the tree: the keeper itself is never killed, which would
  // set the tree loose.
  Status kill(std::chrono::milliseconds grace = std::chrono::milliseconds(100), int polite = 15 /* SIGTERM */);

 private:
  friend Result<ChildProcess> spawn_process(const ProcessSpec&, const SpawnOptions&);
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void disown();
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd in_, out_, err_;
  std::shared_ptr<JobKeeperLink> link_;
};

// Fails with "Could not start <program>: <reason>" (errno_value set) when the
// program is missing, the folder cannot be entered or the system refuses.
Result<ChildProcess> spawn_process(const ProcessSpec& spec, const SpawnOptions& options = {});

struct RunLimits {
  // Zero: no limit. On expiry the whole session is ended; the limit also
  // covers a child that closed its output but has not exited.
  std::chrono::milliseconds timeout{0};
  // Beyond this many bytes of stdout the child is ended and `stdout_over_cap`
  // set; `out` then holds exactly the first stdout_cap bytes.
  size_t stdout_cap = std::numeric_limits<size_t>::max();
  // stderr keeps its first bytes up to this cap; the rest is drained and dropped.
  size_t stderr_cap = std::numeric_limits<size_t>::max();
  // Written to the child's standard input (then closed); /dev/null when absent.
  std::optional<std::string> input = std::nullopt;
  // Stop reading once the child itself has exited (what it wrote so far is
  // kept), so a descendant that keeps the output open holds up nothing.
  bool until_child_exits = false;
  // Asked about the running child every `watch_every` (zero: never); true
  // ends its whole session and sets ProcessOutput::stalled.
  std::chrono::milliseconds watch_every{0};
  std::function<bool(pid_t child)> stalled = nullptr;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool stalled = false;  // RunLimits::stalled said so
  bool stdout_over_cap = false;
  bool stderr_truncated = false;
};

// Runs the program to its end (or its limit) and answers what it wrote.
Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits = {});

}  // namespace qm
