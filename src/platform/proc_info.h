#pragma once
// Process listings read from /proc. A process can vanish between listing and
// reading at any time, so every per-process read may fail and callers treat a
// failure as "the process has ended". Zombies (state Z) and dead entries
// (state X) count as ended too. Start times, in clock ticks since boot, tell a
// process apart from a later one that reused its pid.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm {

// The fields of /proc/<pid>/stat that we use.
struct ProcStat {
  pid_t pid = 0;
  std::string name;  // the kernel's short name ("comm"), at most 15 bytes
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start_ticks = 0;  // start time after boot, in clock ticks

  // Zombie or dead: the process has ended, whether or not it was reaped.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Parses the text of a /proc/<pid>/stat file. The name may hold spaces and
// parentheses; it ends at the last ')'.
Result<ProcStat> parse_proc_stat(std::string_view text);

// Reads /proc/<pid>/stat; fails when the process does not exist (any more).
Result<ProcStat> read_proc_stat(pid_t pid);

// The command-line words of a process; empty for kernel threads and zombies.
Result<std::vector<std::string>> read_proc_cmdline(pid_t pid);

// The target of /proc/<pid>/exe; fails when it cannot be read (another user's
// process, a kernel thread, a zombie).
Result<std::string> read_proc_exe(pid_t pid);

// What a process has done so far: the bytes it read and wrote through any
// file, pipe or socket, and the CPU time it used. Both only grow.
struct ProcActivity {
  uint64_t io_bytes = 0;
  uint64_t cpu_ns = 0;
  bool operator==(const ProcActivity&) const = default;
};

// From /proc/<pid>/io and /proc/<pid>/schedstat; fails when the process is
// gone or the kernel keeps no such counts.
Result<ProcActivity> read_proc_activity(pid_t pid);

// Every numeric entry of /proc, in no particular order.
std::vector<pid_t> list_pids();

// The stat of every process that could still be read.
std::vector<ProcStat> list_proc_stats();

// The children of a process (0: this one), from the kernel's list of each of
// its threads'. Nothing when the process is gone or the kernel keeps no such
// lists. A listing may miss a child whose elder sibling is reaped while it is
// read; reading it again finds it.
std::optional<std::vector<pid_t>> list_child_pids(pid_t pid);

// The processes that are not ended and belong to the session `sid`.
std::vector<pid_t> live_session_members(pid_t sid);

// One entry of a full process snapshot: stat, command line and executable.
struct ProcessEntry {
  ProcStat stat;
  std::vector<std::string> cmdline;
  std::string exe;  // empty when it could not be read
};

// Reads every process once: stat, cmdline and exe, nothing else.
std::vector<ProcessEntry> snapshot_processes();

// The pids whose parent is `pid` (from one listing).
std::vector<pid_t> child_pids(pid_t pid);

// The owner (real user) of a process; fails when it is gone.
Result<uid_t> read_proc_owner(pid_t pid);

// The target of /proc/<pid>/cwd; fails for another user's process or when gone.
Result<std::string> read_proc_cwd(pid_t pid);

// The processors this process may run on (its affinity mask, as set by
// taskset or a container), at least 1. Pools sized by it do not start more
// threads than can run at once.
size_t usable_cpu_count();

}  // namespace qm
