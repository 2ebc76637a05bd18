#include "platform/cli_job.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/proc_info.h"

namespace qm {

CliJob::CliJob(CliJob&& other) noexcept
    : sid_(std::exchange(other.sid_, -1)), start_ticks_(std::exchange(other.start_ticks_, 0)) {}

CliJob& CliJob::operator=(CliJob&& other) noexcept {
  if (this != &other) {
    close();
    sid_ = std::exchange(other.sid_, -1);
    start_ticks_ = std::exchange(other.start_ticks_, 0);
  }
  return *this;
}

void CliJob::close() {
  if (sid_ <= 1) return;
  kill_process_tree(std::exchange(sid_, -1), start_ticks_);
}

namespace {

// The live processes of the tree in one listing.
std::vector<pid_t> tree_members(pid_t sid, uint64_t start_ticks) {
  const pid_t self = ::getpid();
  std::vector<ProcStat> all = list_proc_stats();
  // A live process that holds the leader's number but started at another time
  // is a stranger: the session and group numbers are then only trusted for
  // processes older than it.
  uint64_t trusted_before = UINT64_MAX;
  for (const ProcStat& p : all)
    if (p.pid == sid && p.start_ticks != start_ticks) trusted_before = p.start_ticks;

  std::set<pid_t> tree;
  std::unordered_map<pid_t, std::vector<const ProcStat*>> children;
  for (const ProcStat& p : all) {
    if (p.pid <= 1 || p.pid == self || p.start_ticks < start_ticks) continue;
    children[p.ppid].push_back(&p);
    bool ours = p.pid == sid ? p.start_ticks == start_ticks
                             : (p.session == sid || p.pgrp == sid) && p.start_ticks < trusted_before;
    if (ours) tree.insert(p.pid);
  }
  // Descendants by parent links, also those that left the session.
  std::vector<pid_t> queue(tree.begin(), tree.end());
  while (!queue.empty()) {
    pid_t parent = queue.back();
    queue.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const ProcStat* child : it->second)
      if (tree.insert(child->pid).second) queue.push_back(child->pid);
  }
  std::vector<pid_t> live;
  for (const ProcStat& p : all)
    if (tree.count(p.pid) && !p.ended()) live.push_back(p.pid);
  return live;
}

}  // namespace

void kill_process_tree(pid_t sid, uint64_t start_ticks) {
  if (sid <= 1) return;
  // Each round kills what the listing shows; a process forked meanwhile shows
  // in the next one. A SIGKILLed process is a zombie (ended) at once or soon.
  for (int round = 0; round < 200; ++round) {
    std::vector<pid_t> live = tree_members(sid, start_ticks);
    if (live.empty()) return;
    for (pid_t pid : live) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 10));
  }
}

Result<CliJob> isolate_cli_process(const ChildProcess& child) {
  pid_t pid = child.pid();
  if (pid <= 1) return fail("Could not isolate the CLI process.");
  auto st = read_proc_stat(pid);
  if (!st || st->session != pid || st->pgrp != pid) return fail("Could not isolate the CLI process.");
  return CliJob(pid, st->start_ticks);
}

}  // namespace qm
