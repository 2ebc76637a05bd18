#pragma once
// The asynchronous runtime: a fixed set of worker threads that run tasks, and an
// elastic blocking pool for bodies that may wait on disk, processes or locks.
// A task runs to completion on one worker; nothing cancels it once it started.
// Work still queued when the runtime shuts down is dropped as cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/fault.h"
#include "core/result.h"

namespace qm {

class ThreadPool {
 public:
  // min_threads start at once; up to max_threads are added while all are busy;
  // threads beyond min_threads leave after idle_ms without work.
  ThreadPool(size_t min_threads, size_t max_threads, int idle_ms);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. When the pool has shut down the job is destroyed unrun and false is returned.
  bool post(std::move_only_function<void()> job);
  // Stops taking jobs, drops the queued ones (their destructors run), joins the threads.
  void shutdown();

 private:
  void worker_loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t min_threads_, max_threads_;
  int idle_ms_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

// One thread that keeps tasks until their deadline and then hands them to `post`
// (the runtime's workers). Tasks due at the same time leave in the order they
// came. The thread starts with the first task. Nothing waits on a worker.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Post = std::function<bool(std::move_only_function<void()>)>;
  explicit DeadlineTimer(Post post) : post_(std::move(post)) {}
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // False (the task destroyed unrun) once the timer has shut down.
  bool schedule(Clock::time_point due, std::move_only_function<void()> task);
  // Stops the thread; tasks not yet due are destroyed unrun.
  void shutdown();

 private:
  void loop();
  Post post_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::move_only_function<void()>> queue_;
  std::thread thread_;
  bool stopping_ = false;
};

// Why a blocking task did not complete, described as the runtime does:
// "task 12 panicked with message \"...\"" or "task 12 was cancelled".
struct TaskFailure {
  std::string description;
};

class Runtime {
 public:
  static Runtime& global();

  // Runs the task on a worker thread. Returns false when the runtime has stopped.
  bool spawn(std::move_only_function<void()> task);
  // Runs the task on a worker once the delay has passed. False when the runtime has stopped.
  bool spawn_after(std::chrono::milliseconds delay, std::move_only_function<void()> task);

  // Queues a job straight on the blocking pool. False (the job destroyed unrun)
  // once the runtime has stopped.
  bool post_blocking(std::move_only_function<void()> job) { return blocking_.post(std::move(job)); }

  // Runs body on the blocking pool and waits for it. The outer failure says that
  // the task did not complete (the body threw, or the pool dropped it).
  template <class F>
  auto blocking(F&& body) -> std::expected<std::invoke_result_t<F>, TaskFailure>;

  void shutdown();
  uint64_t next_task_id() { return next_id_.fetch_add(1); }

 private:
  Runtime();
  ThreadPool workers_;
  ThreadPool blocking_;
  DeadlineTimer timer_;
  std::atomic<uint64_t> next_id_{1};
  ThreadPool& blocking_pool() { return blocking_; }
};


template <class F>
auto Runtime::blocking(F&& body) -> std::expected<std::invoke_result_t<F>, TaskFailure> {
  using R = std::invoke_result_t<F>;
  using Outcome = std::expected<R, TaskFailure>;
  const uint64_t id = next_task_id();
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  // A job destroyed unrun (the pool shut down) reports the cancellation.
  struct Job {
    std::shared_ptr<std::promise<Outcome>> promise;
    std::decay_t<F> body;
    uint64_t id;
    Job(std::shared_ptr<std::promise<Outcome>> p, F&& b, uint64_t i) : promise(std::move(p)), body(std::forward<F>(b)), id(i) {}
    Job(Job&&) = default;
    ~Job() {
      if (promise) promise->set_value(std::unexpected(TaskFailure{"task " + std::to_string(id) + " was cancelled"}));
    }
    void operator()() {
      auto p = std::move(promise);
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          p->set_value(Outcome{});
        } else {
          p->set_value(Outcome(body()));
        }
      } catch (...) {
        p->set_value(std::unexpected(TaskFailure{"task " + std::to_string(id) + " panicked with message \"" +
                                                 describe_exception(std::current_exception()) + "\""}));
      }
    }
  };
  blocking_.post(Job(promise, std::forward<F>(body), id));
  return future.get();
}

// Runs `body` on a thread of its own, detached. When the system gives no
// thread, the failure's message is its reason (callers word the sentence).
Status start_detached(std::move_only_function<void()> body);

// A body the system gave no thread, handed back untouched with the reason.
struct ThreadRefused {
  Error reason;
  std::move_only_function<void()> body;
};

// start_detached for a body that must run even without a thread of its own:
// on failure the caller gets it back (to run it inline, say).
std::expected<void, ThreadRefused> start_detached_or_return(std::move_only_function<void()> body);

// Runs `body` on a new thread that the caller joins.
Result<std::thread> start_joinable(std::move_only_function<void()> body);

// How a body that did not complete is told: as a background task that failed
// ("background task failed: <description>"), or by the runtime's description alone.
enum class TaskFailureText { BackgroundTask, Description };

// Runs a Result-returning body on the blocking pool and waits for it; a body
// that did not complete becomes a failure worded as `text` says.
template <class F>
auto run_blocking(TaskFailureText text, F&& body) -> std::invoke_result_t<F> {
  auto outcome = Runtime::global().blocking(std::forward<F>(body));
  if (!outcome) {
    if (text == TaskFailureText::BackgroundTask) return fail("background task failed: " + outcome.error().description);
    return fail(outcome.error().description);
  }
  return std::move(*outcome);
}

}  // namespace qm
