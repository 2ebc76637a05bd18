/*
 * Ties a child's keeper link to an owning handle and to a process-wide registry of open jobs.
 * Isolating a child registers it, closing or destroying the handle removes it, and ending all jobs
 * goes through whatever is registered at that moment. The handle and its registry entry share one
 * flag, which tells the owner that the program ended the tree.
 */
#include "platform/cli_job.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qm {
namespace {

struct OpenJob {
  std::shared_ptr<JobKeeperLink> link;
  std::shared_ptr<std::atomic<bool>> ended;
};

// A leaf lock: no tree is ended while it is held.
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
  // 0 marks a closed or moved-from job; real ids start at 1.
  if (id == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.open.erase(id);
}

}  // namespace

CliJob::CliJob(CliJob&& other) noexcept
    : link_(std::move(other.link_)), id_(std::exchange(other.id_, 0)), ended_(other.ended_) {}

CliJob& CliJob::operator=(CliJob&& other) noexcept {
  if (this != &other) {
    close();
    link_ = std::move(other.link_);
    id_ = std::exchange(other.id_, 0);
    ended_ = other.ended_;
  }
  return *this;
}

void CliJob::close() {
  unregister(std::exchange(id_, 0));
  if (auto link = std::move(link_)) link->end();
}

Result<CliJob> isolate_cli_process(const ChildProcess& child) {
  if (child.pid() <= 1 || !child.job_link()) return fail("Could not isolate the CLI process.");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto& r = registry();
  // The refusal check and the insertion share one lock, so a job is either seen by end_all_jobs or
  // refused.
  std::lock_guard lock(r.mutex);
  if (r.refusing) return fail("Could not isolate the CLI process.");
  uint64_t id = r.next_id++;
  r.open.emplace(id, OpenJob{child.job_link(), ended});
  return CliJob(child.job_link(), id, std::move(ended));
}

void end_all_jobs(bool for_good) {
  std::vector<OpenJob> open;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (for_good) r.refusing = true;
    for (auto& [id, job] : r.open) {
      // Set before the tree is told to end, so an owner who then sees its child end finds the flag
      // already true.
      job.ended->store(true);
      open.push_back(job);
    }
  }
  // Every tree is told first, so they end together.
  for (const OpenJob& job : open) job.link->close();
  for (const OpenJob& job : open) (void)job.link->wait_ended(std::chrono::seconds(25));
}

}  // namespace qm
