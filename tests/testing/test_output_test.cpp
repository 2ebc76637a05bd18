// Publishing with a fake timer and a fake main-thread queue: what is queued
// when, and what each emission carries.
#include "testing/test_output.h"

#include <gtest/gtest.h>

#include "framework/json.h"

namespace qm::testing {
namespace {

// Checks how TestOutput turns terminal text into published events, with time and the main thread
// held still. feed() leaves a delayed task in timers, fire_timers() runs it and may put work in
// main_queue, and run_main() runs that work, which ends in emitted. The tests look between these
// stages to tell what is pending from what has been sent. The hooks write to the fixture's vectors
// through this, so the vectors are declared before output. The final test leaves the fixture and
// goes through a real timer and real threads.
class TestOutputTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::chrono::milliseconds, std::move_only_function<void()>>> timers;
  std::vector<std::move_only_function<void(const fw::App&)>> main_queue;
  std::vector<std::pair<std::string, fw::json>> emitted;
  bool main_queue_open = true;
  uint64_t now = 100;
  fw::App app;  // the fakes never use it
  std::shared_ptr<TestOutput> output = TestOutput::create("t1", {
      .run_after = [this](std::chrono::milliseconds delay,
                          std::move_only_function<void()> task) {
        timers.emplace_back(delay, std::move(task));
        return true;
      },
      .run_on_main = [this](const fw::App&,
                            std::move_only_function<void(const fw::App&)> work) {
        // A refusal drops the work together with the parameter; the false return is what tells the
        // caller that it will not run.
        if (!main_queue_open) return false;
        main_queue.push_back(std::move(work));
        return true;
      },
      .emit = [this](const fw::App&, const std::string& event,
                     const fw::json& payload) { emitted.emplace_back(event, payload); },
      .clock = [this] { return now; },
  });

  void fire_timers() {
    // The list is taken out first, so a task that schedules another timer adds to an empty vector
    // instead of growing the one being walked. That new timer waits for the next call. clear() is
    // there because a moved-from vector has no promised contents.
    auto due = std::move(timers);
    timers.clear();
    for (auto& [delay, task] : due) task();
  }
  void run_main() {
    auto work = std::move(main_queue);
    main_queue.clear();
    for (auto& w : work) w(app);
  }
};

TEST_F(TestOutputTest, OutputWithoutARunPublishesNothing) {
  output->feed(app, "hello\r\nworld\r\n");
  EXPECT_TRUE(timers.empty());
  output->finish(app);
  EXPECT_TRUE(main_queue.empty());
  EXPECT_EQ(output->snapshot(), std::nullopt);
}

TEST_F(TestOutputTest, ABurstIsOneEventWithTheStateAtTheEnd) {
  output->feed(app, "TAP version 13\n");
  output->feed(app, "ok 1 - a\nok 2 - b\n");
  output->feed(app, "not ok 3 - c\n");
  // Three feeds share one timer: a change made while a flush is waiting rides along with it.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, std::chrono::milliseconds(80));
  EXPECT_TRUE(main_queue.empty());
  fire_timers();
  ASSERT_EQ(main_queue.size(), 1u);
  run_main();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "pty-test-t1");
  // A reference into emitted, good only until the next emission: the second run_main() below may
  // move the vector's elements.
  const fw::json& event = emitted[0].second;
  EXPECT_EQ(event["started"], true);
  EXPECT_EQ(event["revision"], 5);  // the start counts twice: a new run, and its line
  EXPECT_EQ(event["run"]["passed"], 2);
  EXPECT_EQ(event["run"]["failed"], 1);
  // Keys in order, and none for what is not known yet.
  std::vector<std::string> keys;
  for (auto it = event["run"].begin(); it != event["run"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "runner", "status", "startedAt", "passed", "failed",
                                            "skipped", "results", "output"}));
  EXPECT_EQ(event.dump().find("null"), std::string::npos);
  EXPECT_EQ(event["run"]["results"][2], (fw::json{{"name", "c"}, {"status", "failed"}}));
  std::vector<std::string> top;
  for (auto it = event.begin(); it != event.end(); ++it) top.push_back(it.key());
  // This order is not alphabetical, so the JSON object has to keep its keys as they were inserted.
  EXPECT_EQ(top, (std::vector<std::string>{"run", "started", "generation", "revision"}));

  // A later change schedules the next flush; this publication is not a start.
  output->feed(app, "ok 4 - d\n");
  fire_timers();
  run_main();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].second["started"], false);
}

TEST_F(TestOutputTest, AQueuedStartIsNotLostAndOneEmitWaits) {
  output->feed(app, "TAP version 13\n");
  fire_timers();
  ASSERT_EQ(main_queue.size(), 1u);  // queued, not yet run
  output->feed(app, "ok 1 - a\n");
  fire_timers();
  EXPECT_EQ(main_queue.size(), 1u);  // the queued emit will send the newer state
  // A snapshot meanwhile shows the run as not started and disturbs nothing.
  auto snapshot = output->snapshot();
  ASSERT_TRUE(snapshot);
  // The start has been queued but not sent, and the snapshot does not use it up: the emission
  // below still says true.
  EXPECT_EQ((*snapshot)["started"], false);
  EXPECT_EQ((*snapshot)["run"]["status"], "running");
  run_main();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["started"], true);
  EXPECT_EQ(emitted[0].second["run"]["passed"], 1);
}

TEST_F(TestOutputTest, ARunEndingAndANewOneInOneWindow) {
  // The duration line closes run 1 and the second header opens run 2 before any flush, so run 1
  // never gets an event of its own.
  output->feed(app, "TAP version 13\nok 1 - a\n# duration_ms 3\nTAP version 13\n");
  fire_timers();
  run_main();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["run"]["id"], 2);
  EXPECT_EQ(emitted[0].second["started"], true);
  EXPECT_EQ(emitted[0].second["run"]["status"], "running");
}

TEST_F(TestOutputTest, TheEndPublishesAtOnceAndTheSleepingFlushSendsNothing) {
  output->feed(app, "TAP version 13\nok 1 - a\n");
  ASSERT_EQ(timers.size(), 1u);
  // Moves the clock from 100 to 900, so endedAt can only have been read when the run was finished.
  now = 900;
  output->finish(app);
  ASSERT_EQ(main_queue.size(), 1u);
  run_main();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["run"]["status"], "interrupted");
  EXPECT_EQ(emitted[0].second["run"]["endedAt"], 900);
  // The timer set by feed() is still there, since these hooks have no way to cancel one. Its task
  // has to notice that everything is already sent.
  fire_timers();
  EXPECT_TRUE(main_queue.empty());
}

TEST_F(TestOutputTest, AClosedMainQueueKeepsTheEventForLater) {
  main_queue_open = false;
  output->feed(app, "TAP version 13\n");
  // The flush runs and its work is refused. It must not stay marked as pending, or the next feed
  // would schedule nothing and the start would be lost.
  fire_timers();
  EXPECT_TRUE(main_queue.empty());
  main_queue_open = true;
  output->feed(app, "ok 1 - a\n");
  fire_timers();
  ASSERT_EQ(main_queue.size(), 1u);
  run_main();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["started"], true);
}

TEST(TestOutputProgram, PublishesThroughTheRuntimeTimer) {
  // The program's own hooks except the main queue: a thread of its own.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<fw::json> seen;
  PublishHooks hooks = program_publish_hooks();
  hooks.run_on_main = [](const fw::App& app, std::move_only_function<void(const fw::App&)> work) {
    // The app is copied and the work moved into the thread, because both must outlive this call.
    // The lambda is mutable since calling the work needs a non-const object.
    std::thread([app, work = std::move(work)]() mutable { work(app); }).detach();
    return true;
  };
  hooks.emit = [&](const fw::App&, const std::string&, const fw::json& payload) {
    std::lock_guard lock(mutex);
    seen.push_back(payload);
    cv.notify_all();
  };
  auto output = TestOutput::create("t2", hooks);
  // Taken before feed(), so the time measured covers the whole delay and cannot come out shorter
  // than 80 ms.
  const auto sent = std::chrono::steady_clock::now();
  output->feed(fw::App{}, "running 1 test\n");
  std::unique_lock lock(mutex);
  // The predicate also covers an emission that came before the wait began. The lock is held again
  // afterwards, which protects the reads of seen below.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(80));
  EXPECT_EQ(seen[0]["run"]["runner"], "Cargo");
  EXPECT_EQ(seen[0]["run"]["total"], 1);
}

}  // namespace
}  // namespace qm::testing
