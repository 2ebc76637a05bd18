/*
 * Spreads a numbered loop over a fixed set of detached worker threads. run() queues a job and
 * sleeps; workers claim ranges of indexes from the front job's atomic counter, call the function
 * and add up what they handled, and the one that completes the count wakes the caller.
 */
#include "search/search_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/proc_info.h"

namespace qm::search {
namespace {

struct Job {
  size_t n;
  size_t chunk;
  const std::function<void(size_t, size_t)>* fn;
  std::atomic<size_t> next{0};
  std::mutex mutex;  // guards done
  std::condition_variable cv;
  size_t done = 0;
};

class Pool {
 public:
  static Pool& global() {
    static auto* pool = new Pool();  // never destroyed: workers live until exit
    return *pool;
  }
  size_t size() const { return size_; }

  void run(size_t n, const std::function<void(size_t, size_t)>& fn) {
    if (n == 0) return;
    auto job = std::make_shared<Job>();
    job->n = n;
    // About eight chunks per worker, so that uneven items level out, kept within 1 to 32: with 8
    // workers, 1000 items give 15, 50 give 1 and 10000 give 32.
    job->chunk = std::clamp<size_t>(n / (size_ * 8), 1, 32);
    job->fn = &fn;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    cv_.notify_all();
    std::unique_lock lock(job->mutex);
    // The job keeps a bare pointer to the caller's function, so this must not return before the
    // last index is done. A worker arriving later finds the counter spent and does not touch fn.
    job->cv.wait(lock, [&] { return job->done == job->n; });
  }

 private:
  Pool() {
    size_ = usable_cpu_count();  // more workers than may run at once only take turns
    for (size_t i = 0; i < size_; ++i) std::thread([this, i] { loop(i); }).detach();
  }

  void loop(size_t worker) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
      }
      size_t handled = 0;
      for (;;) {
        size_t begin = job->next.fetch_add(job->chunk, std::memory_order_relaxed);
        if (begin >= job->n) break;
        size_t end = std::min(job->n, begin + job->chunk);
        for (size_t i = begin; i < end; ++i) (*job->fn)(worker, i);
        handled += end - begin;
      }
      {
        std::lock_guard lock(mutex_);
        // Several workers may find the same job used up; the first removes it, and the comparison
        // keeps the others from dropping the job behind it.
        if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
      }
      if (handled > 0) {
        std::lock_guard lock(job->mutex);
        job->done += handled;
        if (job->done == job->n) job->cv.notify_all();
      }
    }
  }

  size_t size_ = 1;
  std::mutex mutex_;  // a leaf: guards jobs_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

void parallel_for_each(size_t n, const std::function<void(size_t worker, size_t i)>& fn) { Pool::global().run(n, fn); }
size_t search_pool_size() { return Pool::global().size(); }

}  // namespace qm::search
