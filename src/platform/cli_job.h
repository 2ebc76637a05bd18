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
// A process of the tree that detaches itself (fork, setsid, fork, and the
// middle one exits) comes back to us, the program being a child subreaper
// (child_reaper.h). It is recognised as the job's by the mark its environment
// inherited from the child (QUILLMERE_JOB, see child_reaper.h), and ends with the
// job, together with its own descendants.
//
// Every open job is known process-wide: quitting and the crash path end them
// all (end_all_jobs).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
  // Whether end_all_jobs ended the tree while the job was open (the program
  // is ending): the child's end is then not its own outcome.
  bool ended_by_program() const { return ended_ && ended_->load(); }

 private:
  friend Result<CliJob> isolate_cli_process(const ChildProcess& child);
  CliJob(pid_t sid, uint64_t start_ticks, std::string mark, uint64_t id, std::shared_ptr<std::atomic<bool>> ended)
      : sid_(sid), start_ticks_(start_ticks), mark_(std::move(mark)), id_(id), ended_(std::move(ended)) {}
  pid_t sid_ = -1;
  uint64_t start_ticks_ = 0;
  std::string mark_;
  uint64_t id_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Confirms in /proc that the child leads its own session and process group and
// answers the job holding it. "Could not isolate the CLI process." otherwise,
// and once the program has stopped taking jobs; the child is not touched (the
// caller ends it).
Result<CliJob> isolate_cli_process(const ChildProcess& child);

// SIGKILLs the tree as CliJob::close does, for a session whose leader started
// at `start_ticks` (clock ticks after boot) and whose processes carry `mark`
// in QUILLMERE_JOB (empty: no adopted orphan is counted in).
void kill_process_tree(pid_t sid, uint64_t start_ticks, const std::string& mark = {});

// Ends the tree of every open job (the jobs stay open for their owners, who
// see ended_by_program). With `for_good`, later isolate_cli_process calls fail,
// so no job starts while the program ends.
void end_all_jobs(bool for_good);

}  // namespace qm
