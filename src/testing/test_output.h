#pragma once
// Publishing a terminal's test run to the page. One record per terminal, fed by
// its reader thread: the output goes through the line decoder and the tracker
// under the record's one lock, and a change is published as "pty-test-<id>" at
// most once per 80 ms (a delayed flush on the runtime's timer), or at once when
// the output ends. At most one emit per terminal waits on the main thread, and
// it always sends the newest state; a `started` true is never lost. The final
// state is queued before the reader queues "pty-exit-".
//
// Threads: the reader (feed, finish), a runtime worker (the flush), the main
// thread (the emit) and the blocking pool (snapshot) all take the same lock and
// never wait for each other otherwise; the emission happens outside it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/json_fwd.h"
#include "terminal/session_observers.h"
#include "testing/test_tracker.h"

namespace qm::testing {

// What publishing needs of the program; tests give a fake timer and main queue.
struct PublishHooks {
  // Runs the task on another thread once the delay has passed. False when it cannot.
  std::function<bool(std::chrono::milliseconds, std::move_only_function<void()>)> run_after;
  // Queues work for the main thread. False when the event loop is gone.
  std::function<bool(const fw::App&, std::move_only_function<void(const fw::App&)>)> run_on_main;
  // Emits on the main thread.
  std::function<void(const fw::App&, const std::string& event, const fw::json& payload)> emit;
  WallClock clock = system_now_ms;
};

// The runtime's timer, the events area's main-thread queue and App::emit.
PublishHooks program_publish_hooks();

class TestOutput final : public terminal::OutputObserver, public std::enable_shared_from_this<TestOutput> {
 public:
  static constexpr std::chrono::milliseconds kFlushDelay{80};

  static std::shared_ptr<TestOutput> create(std::string session_id, PublishHooks hooks = program_publish_hooks());

  void feed(const fw::App& app, std::string_view bytes) override;
  void finish(const fw::App& app) override;
  // The current run as a "pty-test-" payload with `started` false; nothing before a first run.
  std::optional<fw::json> snapshot() override;

  const std::string& event_name() const { return event_name_; }
  ~TestOutput() override;

 private:
  TestOutput(std::string session_id, PublishHooks hooks);
  void flush(const fw::App& app);
  void publish_locked(const fw::App& app);
  void emit_pending(const fw::App& app);

  const std::string event_name_;
  const PublishHooks hooks_;
  std::mutex mutex_;  // guards everything below
  TestTracker tracker_;
  std::unique_ptr<fw::json> pending_event_;  // waiting for the main thread
  bool flush_scheduled_ = false;
  bool emit_scheduled_ = false;
};

// The payload: {run, started, generation, revision}, keys in this order, no nulls.
fw::json test_run_event_json(const TestRun& run, bool started, uint64_t generation, uint64_t revision);

}  // namespace qm::testing
