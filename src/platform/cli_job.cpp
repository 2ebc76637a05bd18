#include "platform/cli_job.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/child_reaper.h"
#include "platform/proc_info.h"

namespace qm {
namespace {

struct OpenJob {
  pid_t sid;
  uint64_t start_ticks;
  std::string mark;
  std::shared_ptr<std::atomic<bool>> ended;
};

// A leaf lock: no tree is killed while it is held.
struct JobRegistry {
  std::mutex mutex;
  std::map<uint64_t, OpenJob> open;
  uint64_t next_id = 1;
  bool refusing = false;
};

JobRegistry& registry() {
  static auto* r = new JobRegistry;  // never destroyed: a crash may come while statics go
  return *r;
}

void unregister(uint64_t id) {
  if (id == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.open.erase(id);
}

}  // namespace

CliJob::CliJob(CliJob&& other) noexcept
    : sid_(std::exchange(other.sid_, -1)),
      start_ticks_(std::exchange(other.start_ticks_, 0)),
      mark_(std::move(other.mark_)),
      id_(std::exchange(other.id_, 0)),
      ended_(other.ended_) {}

CliJob& CliJob::operator=(CliJob&& other) noexcept {
  if (this != &other) {
    close();
    sid_ = std::exchange(other.sid_, -1);
    start_ticks_ = std::exchange(other.start_ticks_, 0);
    mark_ = std::move(other.mark_);
    id_ = std::exchange(other.id_, 0);
    ended_ = other.ended_;
  }
  return *this;
}

void CliJob::close() {
  unregister(std::exchange(id_, 0));
  if (sid_ <= 1) return;
  kill_process_tree(std::exchange(sid_, -1), start_ticks_, mark_);
}

namespace {

// Whether the environment a process started with holds `entry` exactly.
bool environ_holds(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The live processes of the tree in one listing.
std::vector<pid_t> tree_members(pid_t sid, uint64_t start_ticks, const std::string& mark) {
  const pid_t self = ::getpid();
  std::vector<ProcStat> all = list_proc_stats();
  // A live process that holds the leader's number but started at another time
  // is a stranger: the session and group numbers are then only trusted for
  // processes older than it.
  uint64_t trusted_before = UINT64_MAX;
  for (const ProcStat& p : all)
    if (p.pid == sid && p.start_ticks != start_ticks) trusted_before = p.start_ticks;

  const std::string mark_entry = mark.empty() ? std::string() : std::string(kJobMarkVariable) + "=" + mark;
  std::set<pid_t> tree;
  std::unordered_map<pid_t, std::vector<const ProcStat*>> children;
  for (const ProcStat& p : all) {
    if (p.pid <= 1 || p.pid == self || p.start_ticks < start_ticks) continue;
    children[p.ppid].push_back(&p);
    bool ours = p.pid == sid ? p.start_ticks == start_ticks
                             : (p.session == sid || p.pgrp == sid) && p.start_ticks < trusted_before;
    // An orphan that left the session came back to us: its mark says whose it is.
    if (!ours && p.ppid == self && !p.ended() && !mark_entry.empty()) ours = environ_holds(p.pid, mark_entry);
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

void kill_process_tree(pid_t sid, uint64_t start_ticks, const std::string& mark) {
  if (sid <= 1) return;
  // Each round kills what the listing shows; a process forked meanwhile shows
  // in the next one. A SIGKILLed process is a zombie (ended) at once or soon.
  for (int round = 0; round < 200; ++round) {
    std::vector<pid_t> live = tree_members(sid, start_ticks, mark);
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
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.refusing) return fail("Could not isolate the CLI process.");
  uint64_t id = r.next_id++;
  std::string mark = job_mark_of(pid);
  r.open.emplace(id, OpenJob{pid, st->start_ticks, mark, ended});
  return CliJob(pid, st->start_ticks, std::move(mark), id, std::move(ended));
}

void end_all_jobs(bool for_good) {
  std::vector<OpenJob> open;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (for_good) r.refusing = true;
    for (auto& [id, job] : r.open) {
      job.ended->store(true);
      open.push_back(job);
    }
  }
  for (const OpenJob& job : open) kill_process_tree(job.sid, job.start_ticks, job.mark);
}

}  // namespace qm
