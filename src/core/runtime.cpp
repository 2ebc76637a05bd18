/*
 * Runs posted jobs on two thread pools and starts single threads on request. Delayed tasks wait in
 * a queue ordered by due time, and one timer thread posts them to the workers when due. Each pool
 * and the timer guard their state with their own mutex, released while jobs run or dropped ones
 * are destroyed.
 */
#include "core/runtime.h"

#include <chrono>

#include "core/fault.h"

namespace qm {
namespace {
// The root of every pool thread: a job that faulted has been reported and ends
// alone; a stray exception is a fault found here. The thread lives on.
void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const TaskFault&) {
  } catch (...) {
    FaultInfo info;
    info.message = describe_exception(std::current_exception());
    info.frames = capture_frames();
    report_fault(std::move(info));
  }
}
}  // namespace

ThreadPool::ThreadPool(size_t min_threads, size_t max_threads, int idle_ms)
    : min_threads_(min_threads), max_threads_(max_threads), idle_ms_(idle_ms) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < min_threads_; ++i) {
    ++live_;
    threads_.emplace_back([this] { worker_loop(); });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: its guards may report cancellation
    return false;
  }
  queue_.push_back(std::move(job));
  // A worker that was notified but has not woken still counts as idle, so idle threads are weighed
  // against the whole queue: with one idle, a first job starts no thread, a second posted before
  // it wakes does.
  if (idle_ < queue_.size() && live_ < max_threads_) {
    ++live_;
    threads_.emplace_back([this] { worker_loop(); });
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // The condition is tested before sleeping, so a job posted while this worker was busy is not
    // missed.
    bool got = cv_.wait_for(lock, std::chrono::milliseconds(idle_ms_), [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!got) {
      if (live_ > min_threads_) break;  // an extra thread that found no work leaves
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_job(job);
    // Destroys the job's captures before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
  --live_;
}

// Queued jobs are dropped unrun, running ones are waited for.
void ThreadPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) {
    // A job may itself call shutdown, and a thread cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// The workers' minimum equals their maximum, so none leaves when idle; at least two, as
// hardware_concurrency may answer 0. Blocking threads start on demand, up to 512, and leave after
// ten idle seconds.
Runtime::Runtime()
    : workers_(std::max<size_t>(2, std::thread::hardware_concurrency()), std::max<size_t>(2, std::thread::hardware_concurrency()), 60000),
      blocking_(0, 512, 10000),
      timer_([this](std::move_only_function<void()> task) { return workers_.post(std::move(task)); }) {}

Runtime& Runtime::global() {
  // Never destroyed: threads may still post while static destructors run.
  static Runtime* rt = new Runtime();
  return *rt;
}

bool Runtime::spawn(std::move_only_function<void()> task) { return workers_.post(std::move(task)); }

bool Runtime::spawn_after(std::chrono::milliseconds delay, std::move_only_function<void()> task) {
  return timer_.schedule(DeadlineTimer::Clock::now() + delay, std::move(task));
}

void Runtime::shutdown() {
  // The timer goes first because it posts to the workers.
  timer_.shutdown();
  workers_.shutdown();
  blocking_.shutdown();
}

DeadlineTimer::~DeadlineTimer() { shutdown(); }

bool DeadlineTimer::schedule(Clock::time_point due, std::move_only_function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    task = nullptr;  // destroyed outside the lock, like the pool's dropped jobs
    return false;
  }
  // Only a new front entry shortens the timer's sleep; a task due at the same time as the front
  // queues behind it.
  const bool earliest = queue_.empty() || due < queue_.begin()->first;
  queue_.emplace(due, std::move(task));
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  if (earliest) cv_.notify_one();
  return true;
}

void DeadlineTimer::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto due = queue_.begin()->first;
    if (Clock::now() < due) {
      // Loops back after waking, since an earlier task or a shutdown may have come meanwhile.
      cv_.wait_until(lock, due);
      continue;
    }
    // Taking the node out lets the task be moved and posted without the lock.
    auto node = queue_.extract(queue_.begin());
    lock.unlock();
    // A refused post (workers stopped) destroys the task unrun.
    (void)post_(std::move(node.mapped()));
    lock.lock();
  }
}

void DeadlineTimer::shutdown() {
  std::multimap<Clock::time_point, std::move_only_function<void()>> dropped;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    thread.swap(thread_);
  }
  cv_.notify_all();
  dropped.clear();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

std::expected<void, ThreadRefused> start_detached_or_return(std::move_only_function<void()> body) {
  // The thread is handed only a pointer, so a failed start leaves the body where it was.
  auto held = std::make_unique<std::move_only_function<void()>>(std::move(body));
  auto* raw = held.get();
  try {
    // The new thread owns the body and may free it before release below, which merely forgets the
    // pointer.
    std::thread([raw] {
      std::unique_ptr<std::move_only_function<void()>> own(raw);
      (*own)();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ThreadRefused{Error(e.what()), std::move(*held)});
  }
  (void)held.release();
  return {};
}

// A failed start loses the body, unlike start_detached_or_return.
Result<std::thread> start_joinable(std::move_only_function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

// No run_job here: an exception leaving the body ends the process.
Status start_detached(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace qm
