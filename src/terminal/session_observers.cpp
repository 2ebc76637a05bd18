/*
 * Holds the callbacks that other areas attach to terminal sessions and runs them when a session is
 * spawned or ends. Registration goes through register_with and works until
 * freeze_session_observers is called; after that it throws. The functions that run callbacks copy
 * them under the registry lock and call them after releasing it, so a callback may itself use the
 * registry without deadlocking.
 */
#include "terminal/session_observers.h"

#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "framework/json.h"

namespace qm::terminal {
namespace {

class NoObserver final : public OutputObserver {
 public:
  void feed(const fw::App&, std::string_view) override {}
  void finish(const fw::App&) override {}
  std::optional<fw::json> snapshot() override { return std::nullopt; }
};

// Lock order: a leaf. Callbacks are copied out and called without it.
struct ObserverRegistry {
  std::mutex mutex;
  bool frozen = false;
  std::vector<SessionEndedFn> ended;
  std::vector<SpawnDecorator> decorators;
  std::vector<std::function<void()>> first_spawn;
  OutputObserverFactory observer_factory;
};

ObserverRegistry& observer_registry() {
  // Never destroyed: reader and kill threads still finishing at exit publish here.
  static auto* r = new ObserverRegistry();
  return *r;
}

template <class F>
void register_with(F&& change) {
  auto& r = observer_registry();
  std::lock_guard lock(r.mutex);
  // The check shares the lock with the change, so no registration can slip in after the freeze.
  if (r.frozen) throw std::logic_error("terminal observers are registered at start-up only");
  change(r);
}

}  // namespace

void subscribe_session_ended(SessionEndedFn fn) {
  register_with([&](ObserverRegistry& r) { r.ended.push_back(std::move(fn)); });
}

void add_spawn_decorator(SpawnDecorator decorator) {
  register_with([&](ObserverRegistry& r) { r.decorators.push_back(std::move(decorator)); });
}

void add_first_spawn_step(std::function<void()> step) {
  register_with([&](ObserverRegistry& r) { r.first_spawn.push_back(std::move(step)); });
}

void set_output_observer_factory(OutputObserverFactory factory) {
  // Replaces the earlier factory, whereas the other registrations add to a list.
  register_with([&](ObserverRegistry& r) { r.observer_factory = std::move(factory); });
}

void freeze_session_observers() {
  auto& r = observer_registry();
  std::lock_guard lock(r.mutex);
  r.frozen = true;
}

void publish_session_ended(const std::string& id, SessionEndReason reason) {
  std::vector<SessionEndedFn> subscribers;
  {
    auto& r = observer_registry();
    std::lock_guard lock(r.mutex);
    subscribers = r.ended;
  }
  // Runs in order of subscription on the calling thread. An exception from one subscriber leaves
  // this function and skips those after it.
  for (const auto& fn : subscribers) fn(id, reason);
}

Status run_spawn_stage(SpawnStage stage, SpawnPlan& plan) {
  std::vector<SpawnDecorator> decorators;
  {
    auto& r = observer_registry();
    std::lock_guard lock(r.mutex);
    for (const auto& d : r.decorators)
      if (d.stage == stage) decorators.push_back(d);
  }
  for (const auto& d : decorators) {
    auto s = d.apply(plan);
    if (s) continue;
    // Outside the Launch stage the first failure ends the run and goes back to the caller. At
    // Launch it is only logged, the remaining decorators still run, and the stage reports success.
    if (stage != SpawnStage::Launch) return s;
    log_line("pty", d.name + " failed: " + s.error().message);
  }
  return {};
}

void run_first_spawn_steps() {
  static std::once_flag once;
  // Callers that arrive while the steps run wait for them to finish. If a step throws, the flag
  // stays unset and the next call starts again from the first step. A step must not call this
  // function itself, as it would wait on its own completion.
  std::call_once(once, [] {
    std::vector<std::function<void()>> steps;
    {
      auto& r = observer_registry();
      std::lock_guard lock(r.mutex);
      steps = r.first_spawn;
    }
    for (const auto& step : steps) step();
  });
}

std::shared_ptr<OutputObserver> make_output_observer(const std::string& id) {
  OutputObserverFactory factory;
  {
    auto& r = observer_registry();
    std::lock_guard lock(r.mutex);
    factory = r.observer_factory;
  }
  std::shared_ptr<OutputObserver> observer = factory ? factory(id) : nullptr;
  // Covers both a missing factory and one that answers null, so the result is never null.
  return observer ? observer : std::make_shared<NoObserver>();
}

}  // namespace qm::terminal
