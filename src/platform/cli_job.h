#pragma once
// A job that holds a child's whole process tree and ends it when closed: the
// Linux stand-in for a kill-on-close job object.
//
// spawn_process starts every child as the leader of a session of its own
// (POSIX_SPAWN_SETSID, done before the program's first instruction), so the
// tree is already confined when isolate_cli_process looks at it: nothing needs
// resuming. Closing the job SIGKILLs, until a listing shows none left, every
// live process that is in the child's process group or session, or that
// descends from one of those by parent links. Each must have started no
// earlier than the child (start times from /proc), so a pid reused by a
// stranger is never signalled.
//
// Without a subreaper, an orphan that left the session with setsid and whose
// parent has died cannot be found; callers bound their waits on its pipes.
#include <sys/types.h>

#include <cstdint>

#include "core/result.h"
#include "platform/process.h"

namespace qm {

class CliJob {
 public:
  CliJob(CliJob&& other) noexcept;
  CliJob& operator=(CliJob&& other) noexcept;
  CliJob(const CliJob&) = delete;
  CliJob& operator=(const CliJob&) = delete;
  ~CliJob() { close(); }

  // Ends every process of the tree; later calls do nothing.
  void close();
  pid_t session() const { return sid_; }

 private:
  friend Result<CliJob> isolate_cli_process(const ChildProcess& child);
  CliJob(pid_t sid, uint64_t start_ticks) : sid_(sid), start_ticks_(start_ticks) {}
  pid_t sid_ = -1;
  uint64_t start_ticks_ = 0;
};

// Confirms in /proc that the child leads its own session and process group and
// answers the job holding it. "Could not isolate the CLI process." otherwise;
// the child is not touched (the caller ends it).
Result<CliJob> isolate_cli_process(const ChildProcess& child);

// SIGKILLs the tree as CliJob::close does, for a session whose leader started
// at `start_ticks` (clock ticks after boot).
void kill_process_tree(pid_t sid, uint64_t start_ticks);

}  // namespace qm
