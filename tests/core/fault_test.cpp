/*
 * Follows a fault from the place it is raised to the hook that reports it, and checks what
 * survives. Within a pool task the fault ends that task and the workers go on; an exception that
 * escapes a plain thread ends the process. The pool tests share the global runtime and record
 * reports through a hook installed for the length of one test.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/fault.h"
#include "core/runtime.h"

namespace qm {
namespace {

// The hook runs on the faulting thread, so the mutex guards the list against the test thread. The
// lambda holds this, so the destructor must clear the hook before the members go away.
struct RecordingHook {
  std::mutex m;
  std::vector<FaultInfo> seen;
  RecordingHook() {
    set_fault_hook([this](const FaultInfo& f) {
      std::lock_guard lock(m);
      seen.push_back(f);
    });
  }
  ~RecordingHook() { set_fault_hook({}); }
};

// Kept out of line so that the fault is raised in a function of its own, below the task's lambda.
[[gnu::noinline]] void faulting_function() { fault("invariant broken: " + std::to_string(42)); }

TEST(Fault, RunsTheHookOnTheFaultingThreadThenEndsOnlyTheTask) {
  RecordingHook hook;
  auto outcome = Runtime::global().blocking([] {
    faulting_function();
    return 1;
  });
  ASSERT_FALSE(outcome);
  // Only the end of the description is compared; what stands before the message is left open.
  EXPECT_TRUE(outcome.error().description.ends_with(" panicked with message \"invariant broken: 42\""))
      << outcome.error().description;
  std::lock_guard lock(hook.m);
  ASSERT_EQ(hook.seen.size(), 1u);
  const auto& f = hook.seen[0];
  EXPECT_EQ(f.message, "invariant broken: 42");
  EXPECT_TRUE(f.file.ends_with("fault_test.cpp")) << f.file;
  EXPECT_EQ(fault_location(f), f.file + ":" + std::to_string(f.line));
  EXPECT_FALSE(f.frames.empty());
  EXPECT_FALSE(f.process_ends);
}

TEST(Fault, AStrayExceptionAtAPoolRootIsReportedAndTheWorkerLivesOn) {
  RecordingHook hook;
  std::atomic<int> after{0};
  ASSERT_TRUE(Runtime::global().spawn([] { throw 7; }));
  ASSERT_TRUE(Runtime::global().spawn([] { throw std::string("text payload"); }));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Runtime::global().spawn([&] { after.fetch_add(1); }));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The two faulting jobs may still be reporting on other workers when the eight are done.
  auto reported = [&] {
    // Takes the lock itself, so it must not be called while the test holds the mutex, which is not
    // recursive.
    std::lock_guard lock(hook.m);
    return hook.seen.size() >= 2;
  };
  while ((after.load() < 8 || !reported()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(after.load(), 8);
  std::lock_guard lock(hook.m);
  std::vector<std::string> messages;
  for (const auto& f : hook.seen) messages.push_back(f.message);
  // The two throwing jobs may report in either order, so the messages are sorted. The int carries
  // no text and becomes "unknown panic"; the string is reported as it is.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"text payload", "unknown panic"}));
}

TEST(Fault, ANullTextThrownAtAPoolRootIsAnUnknownPanic) {
  RecordingHook hook;
  std::atomic<bool> after{false};
  ASSERT_TRUE(Runtime::global().spawn([] { throw static_cast<const char*>(nullptr); }));
  auto reported = [&] {
    std::lock_guard lock(hook.m);
    return !hook.seen.empty();
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Spawned only after the wait for the report, so its running shows that the pool still takes
  // work after the null text.
  ASSERT_TRUE(Runtime::global().spawn([&] { after = true; }));
  while (!after && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(after);
  std::lock_guard lock(hook.m);
  ASSERT_EQ(hook.seen.size(), 1u);
  EXPECT_EQ(hook.seen[0].message, "unknown panic");
  EXPECT_EQ(describe_exception(nullptr), "unknown panic");
}

TEST(FaultDeathTest, AnExceptionReachingTerminateIsReportedThenAborts) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters when pool threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_fault_hook([](const FaultInfo& f) {
          // Printed to stderr because that is the stream the death test matches its pattern
          // against.
          std::fprintf(stderr, "hooked: %s ends=%d\n", f.message.c_str(), f.process_ends ? 1 : 0);
        });
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "hooked: escaped the thread ends=1");
}

}  // namespace
}  // namespace qm
