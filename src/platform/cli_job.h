#pragma once
// A job that holds a child's whole process tree and ends it when closed: the
// Linux stand-in for a kill-on-close job object.
//
// The child is started below a job keeper (spawn_process with
// ChildKeeper::Job): membership is a fact of the process tree, never of what a
// process says about itself. Whatever the tree does (fork, setsid, fork;
// env -i; a new group or session), its processes stay below the keeper, which
// ends all of them when the job closes, when the child ends and when the
// program is gone (see process.h).
//
// Every open job is known process-wide: quitting and the crash path end them
// all (end_all_jobs).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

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

  // Ends every process of the tree and waits for it; later calls do nothing.
  void close();
  // Whether end_all_jobs ended the tree while the job was open (the program
  // is ending): the child's end is then not its own outcome.
  bool ended_by_program() const { return ended_ && ended_->load(); }

 private:
  friend Result<CliJob> isolate_cli_process(const ChildProcess& child);
  CliJob(std::shared_ptr<JobKeeperLink> link, uint64_t id, std::shared_ptr<std::atomic<bool>> ended)
      : link_(std::move(link)), id_(id), ended_(std::move(ended)) {}
  std::shared_ptr<JobKeeperLink> link_;
  uint64_t id_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Answers the job holding a child started with ChildKeeper::Job.
// "Could not isolate the CLI process." for any other child, and once the
// program has stopped taking jobs; the child is not touched (the caller ends it).
Result<CliJob> isolate_cli_process(const ChildProcess& child);

// Ends the tree of every open job (the jobs stay open for their owners, who
// see ended_by_program). With `for_good`, later isolate_cli_process calls fail,
// so no job starts while the program ends.
void end_all_jobs(bool for_good);

}  // namespace qm
