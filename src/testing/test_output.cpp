/*
 * Turns a terminal's output into run events for the page. feed pushes bytes into the tracker and
 * arms one delayed flush; finish skips the delay. Both paths end in publish_locked, which builds
 * the JSON, parks it in pending_event_ and queues one main-thread emit, and emit_pending later
 * takes the parked event and sends it. Changes that arrive while an emit is queued replace the
 * parked event.
 */
#include "testing/test_output.h"

#include "common/events/emit.h"
#include "core/runtime.h"
#include "framework/json.h"

namespace qm::testing {

PublishHooks program_publish_hooks() {
  return {
      .run_after = [](std::chrono::milliseconds delay,
                      std::move_only_function<void()> task) { return Runtime::global().spawn_after(delay, std::move(task)); },
      .run_on_main = [](const fw::App& app,
                        std::move_only_function<void(const fw::App&)> work) {
        return static_cast<bool>(events::run_with_main_app(app, std::move(work)));
      },
      .emit = [](const fw::App& app, const std::string& event,
                 const fw::json& payload) { (void)app.emit(event, payload); },
      .clock = system_now_ms,
  };
}

fw::json test_run_event_json(const TestRun& run, bool started, uint64_t generation, uint64_t revision) {
  fw::json r = fw::json::object();
  r["id"] = run.id;
  r["sessionId"] = run.session_id;
  r["runner"] = run.runner;
  r["status"] = run.status;
  r["startedAt"] = run.started_at;
  if (run.ended_at) r["endedAt"] = *run.ended_at;
  // Tests whether a total is known, not its size: a total of 0 is still written.
  if (run.total) r["total"] = *run.total;
  r["passed"] = run.passed;
  r["failed"] = run.failed;
  r["skipped"] = run.skipped;
  fw::json results = fw::json::array();
  for (const auto& result : run.results) {
    fw::json one = fw::json::object();
    one["name"] = result.name;
    one["status"] = test_status_text(result.status);
    results.push_back(std::move(one));
  }
  r["results"] = std::move(results);
  fw::json output = fw::json::array();
  for (const auto& line : run.output) output.push_back(line);
  r["output"] = std::move(output);

  fw::json event = fw::json::object();
  event["run"] = std::move(r);
  event["started"] = started;
  event["generation"] = generation;
  event["revision"] = revision;
  return event;
}

// The tasks queued below call shared_from_this, which throws unless a shared_ptr owns the object,
// so this is the way to make one.
std::shared_ptr<TestOutput> TestOutput::create(std::string session_id, PublishHooks hooks) {
  return std::shared_ptr<TestOutput>(new TestOutput(std::move(session_id), std::move(hooks)));
}

// session_id is copied into the event name before the tracker takes it by move, and hooks_ is
// declared ahead of tracker_, so its clock is ready.
TestOutput::TestOutput(std::string session_id, PublishHooks hooks)
    : event_name_("pty-test-" + session_id), hooks_(std::move(hooks)), tracker_(std::move(session_id), hooks_.clock) {}

TestOutput::~TestOutput() = default;

void TestOutput::feed(const fw::App& app, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  tracker_.push(bytes);
  // With a flush armed, bytes only update the tracker: changes at 0, 30 and 70 ms leave together
  // at about 80 ms.
  if (flush_scheduled_ || !tracker_.changed()) return;
  flush_scheduled_ = true;
  // `changed` stays set: the flush consumes it.
  if (!hooks_.run_after(kFlushDelay, [self = shared_from_this(), app] { self->flush(app); }))
    flush_scheduled_ = false;  // the runtime has stopped; a later feed tries again
}

void TestOutput::flush(const fw::App& app) {
  std::lock_guard lock(mutex_);
  flush_scheduled_ = false;
  publish_locked(app);
}

void TestOutput::finish(const fw::App& app) {
  std::lock_guard lock(mutex_);
  tracker_.finish();
  // A flush still sleeping finds nothing changed and publishes nothing.
  publish_locked(app);
}

void TestOutput::publish_locked(const fw::App& app) {
  // The change is consumed even without a run; the started mark is taken only when an event gets
  // built.
  if (!tracker_.take_changed() || !tracker_.run()) return;
  fw::json event = test_run_event_json(*tracker_.run(), tracker_.take_started(), tracker_.generation(),
                                       tracker_.revision());
  // The queued emit sends the newest state; a start it replaces is not lost.
  if (pending_event_ && (*pending_event_)["started"].get<bool>()) event["started"] = true;
  // Example: revision 5 waits with started true and revision 6 brings false; the parked event
  // becomes revision 6 with started true.
  pending_event_ = std::make_unique<fw::json>(std::move(event));
  if (emit_scheduled_) return;
  emit_scheduled_ = true;
  // Queued under the lock, so the last state is queued before the reader's exit event.
  if (!hooks_.run_on_main(app, [self = shared_from_this()](const fw::App& main_app) { self->emit_pending(main_app); }))
    emit_scheduled_ = false;  // the event stays pending for the next publication
}

void TestOutput::emit_pending(const fw::App& app) {
  std::unique_ptr<fw::json> event;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock as the swap; otherwise an event parked in between would have no
    // emit queued to send it.
    emit_scheduled_ = false;
    event.swap(pending_event_);
  }
  if (event) hooks_.emit(app, event_name_, *event);
}

std::optional<fw::json> TestOutput::snapshot() {
  std::lock_guard lock(mutex_);
  if (!tracker_.run()) return std::nullopt;
  // Uses none of the take_ calls, so a snapshot leaves the next publication unaffected.
  return test_run_event_json(*tracker_.run(), false, tracker_.generation(), tracker_.revision());
}

}  // namespace qm::testing
