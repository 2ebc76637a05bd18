/*
 * Exercises the thread starters, the pool, the deadline timer and the poisoning lock. Work is
 * handed to another thread and its answer comes back through a promise, an atomic or a condition
 * variable, so the tests wait for an event and not for a guessed time. Much of it concerns bodies
 * that cannot run or that fail: they are handed back, turned into an error or destroyed, and the
 * caller can tell.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/guarded.h"
#include "core/runtime.h"

namespace qm {

TEST(Runtime, JoinableThreadsRunAndRefusedBodiesComeBack) {
  std::atomic<int> ran{0};
  auto joinable = start_joinable([&] { ran += 1; });
  ASSERT_TRUE(joinable);
  joinable->join();
  EXPECT_EQ(ran.load(), 1);

  // A process whose address space has no room for another stack gets no thread:
  // the body comes back whole and still runs.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long kb = 0;
    while (std::getline(status, line))
      if (line.starts_with("VmSize:")) kb = std::stoul(line.substr(7));
    // VmSize is in kB and the limit in bytes. The child may grow by 1024 kB, too little for a
    // usual thread stack of several MiB.
    rlimit limit{(kb + 1024) * 1024, (kb + 1024) * 1024};
    // The child reports by exit code: 3 means the limit could not be set, 4 that no start was
    // refused, 5 that the refused body came back damaged or without a reason, and 0 success.
    if (kb == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    // Stacks kept from ended threads are handed out first: started threads hold them until none is left.
    const auto main_thread = std::this_thread::get_id();
    for (int i = 0; i < 4096; ++i) {
      auto seen = std::make_shared<int>(0);
      // The unique_ptr makes the body move-only, so reading 7 afterwards shows that the very same
      // body came back with its capture intact. The result goes through the shared seen, which
      // outlives the call.
      auto refused = start_detached_or_return([owned = std::make_unique<int>(7), seen, main_thread] {
        *seen = *owned;
        // A started thread sleeps here to keep its stack in use. The refused body is called on the
        // main thread and must return instead.
        if (std::this_thread::get_id() != main_thread) ::pause();
      });
      if (refused) continue;
      refused.error().body();
      ::_exit(*seen == 7 && !refused.error().reason.message.empty() ? 0 : 5);
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::promise<int> handed;
  ASSERT_TRUE(start_detached_or_return([&handed] { handed.set_value(9); }));
  EXPECT_EQ(handed.get_future().get(), 9);
}

TEST(Runtime, RunBlockingAnswersTheBodysResult) {
  auto ok = run_blocking(TaskFailureText::BackgroundTask, []() -> Result<int> { return 41 + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // An error returned by the body passes through as it is; only a thrown exception gets the
  // wrapping texts tested below.
  auto err = run_blocking(TaskFailureText::BackgroundTask, []() -> Result<int> { return fail("disk full"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "disk full");
}

TEST(Runtime, FaultingBodyGivesTheFailureTexts) {
  auto pooled = run_blocking(TaskFailureText::BackgroundTask, []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(pooled);
  EXPECT_TRUE(pooled.error().message.starts_with("background task failed: task ")) << pooled.error().message;
  EXPECT_TRUE(pooled.error().message.ends_with(" panicked with message \"boom\"")) << pooled.error().message;

  // With Description the text begins at the task itself, without the "background task failed: " in
  // front.
  auto bare = run_blocking(TaskFailureText::Description, []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().message.starts_with("task ")) << bare.error().message;
}

TEST(Runtime, JobsDroppedAtShutdownReportCancelled) {
  ThreadPool pool(0, 1, 1000);
  std::atomic<bool> release{false};
  pool.post([&] { while (!release) std::this_thread::yield(); });
  // Queue a second job behind the busy one, then shut down: it must be reported, not lost.
  std::promise<std::string> seen;
  // Answers "dropped" from its destructor if the job was destroyed without running. Moving clears
  // the source's pointer and a run clears its own, so the promise is set exactly once however
  // often the pool moves the job.
  struct Guard {
    std::promise<std::string>* p;
    bool ran = false;
    Guard(std::promise<std::string>* q) : p(q) {}
    Guard(Guard&& o) noexcept : p(std::exchange(o.p, nullptr)), ran(o.ran) {}
    ~Guard() { if (p) p->set_value("dropped"); }
  };
  pool.post([g = Guard(&seen)]() mutable { g.p->set_value("ran"); g.p = nullptr; });
  // Shutdown gets a thread of its own because the first job spins until release is set on the next
  // line.
  std::thread stopper([&] { pool.shutdown(); });
  release = true;
  stopper.join();
  auto f = seen.get_future();
  auto v = f.get();
  // Whether the second job still starts is a race, so both answers are accepted. Were the job
  // lost, nothing would set the promise and get would wait forever.
  EXPECT_TRUE(v == "dropped" || v == "ran");
}

TEST(Runtime, SpawnRunsOnAnotherThread) {
  std::promise<std::thread::id> where;
  ASSERT_TRUE(Runtime::global().spawn([&] { where.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST(DeadlineTimer, HandsTasksOverInDeadlineOrderAndDropsThemAtShutdown) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> order;
  // Runs the task at once on the thread that hands it over, so the recorded order is the order of
  // the handover itself.
  auto post = [&](std::move_only_function<void()> task) {
    task();
    return true;
  };
  DeadlineTimer timer(post);
  const auto now = DeadlineTimer::Clock::now();
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
      cv.notify_all();
    };
  };
  // The latest deadline is scheduled first, and the other two share one deadline: they must come
  // out by time, and equal times in the order they were scheduled.
  ASSERT_TRUE(timer.schedule(now + std::chrono::milliseconds(60), record(3)));
  ASSERT_TRUE(timer.schedule(now + std::chrono::milliseconds(20), record(1)));
  ASSERT_TRUE(timer.schedule(now + std::chrono::milliseconds(20), record(2)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 3; }));
  }
  EXPECT_GE(DeadlineTimer::Clock::now() - now, std::chrono::milliseconds(60));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // A task not yet due is destroyed unrun at shutdown; later ones are refused.
  auto alive = std::make_shared<int>(0);
  // After the move below the task is the only owner, so an expired watch proves that the timer
  // destroyed it and did not just leave it waiting.
  std::weak_ptr<int> watch = alive;
  ASSERT_TRUE(timer.schedule(now + std::chrono::hours(1), [keep = std::move(alive)] {}));
  timer.shutdown();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer.schedule(now, [] {}));
}

TEST(Runtime, SpawnAfterRunsOnAWorkerOnceDue) {
  std::promise<std::thread::id> ran;
  auto future = ran.get_future();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Runtime::global().spawn_after(std::chrono::milliseconds(30),
                                            [&] { ran.set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Guarded, HolderThatFailsPoisonsTheLock) {
  Guarded<int> g;
  {
    auto l = g.lock();
    ASSERT_TRUE(l);
    **l = 5;
  }
  try {
    auto l = g.lock();
    **l = 6;
    // Thrown while l is still held, so the lock is released by stack unwinding. That is what
    // poisons it; the ordinary release in the block above does not.
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(g.poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "lock poisoned");
  // The 6 written before the throw is kept: poisoning bars the usual way in but does not undo the
  // change.
  EXPECT_EQ(*g.lock_ignoring_poison(), 6);
}

}  // namespace qm
