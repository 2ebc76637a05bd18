/*
 * Checks a terminal event's name and target, then posts a job to the main thread and waits for its
 * answer. The job and the waiting caller share a promise, which the job completes either with the
 * emission's outcome or, when dropped unrun, with an exception.
 */
#include "common/events/terminal_event_relay.h"
#include "framework/json.h"

#include <future>

namespace qm::events {

bool is_relayable_terminal_event(std::string_view name) {
  // Only the third form is a prefix match: "pty-kill-7" passes, "terminal-reattach-7" does not.
  return name == "terminal-reattach" || name == "terminal-detached-state" || name.starts_with("pty-kill-");
}

Result<fw::json> emit_terminal_event(const fw::App& app, const std::string& event, fw::json payload,
                                     const std::optional<std::string>& target) {
  if (!is_relayable_terminal_event(event)) return fail("unsupported terminal event");
  if (target && *target != "main") return fail("unsupported terminal event target");

  // The job owns the sending end; if it is dropped unrun the promise breaks.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto outcome = promise->get_future();
  struct Job {
    std::shared_ptr<std::promise<std::optional<std::string>>> reply;
    fw::App app;
    std::string event;
    std::optional<std::string> target;
    fw::json payload;
    // Moving empties the source's reply, so destroying a moved-from job does not answer the
    // promise.
    Job(Job&&) = default;
    Job(std::shared_ptr<std::promise<std::optional<std::string>>> r, fw::App a, std::string e,
        std::optional<std::string> t, fw::json p)
        : reply(std::move(r)), app(std::move(a)), event(std::move(e)), target(std::move(t)), payload(std::move(p)) {}
    ~Job() {
      // The caller keeps its own reference to the promise, so dropping the job's would not wake
      // it; the exception has to be set explicitly.
      if (reply) reply->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
    void operator()() {
      std::optional<std::string> result;
      if (!target) {
        if (auto s = app.emit(event, payload); !s) result = s.error().message;
      } else if (!app.has_window("main")) {
        result = "main window is closed";
      } else if (auto s = app.emit_to("main", event, payload); !s) {
        result = s.error().message;
      }
      // Clears reply before answering, so the destructor does not complete the promise a second
      // time.
      std::exchange(reply, nullptr)->set_value(std::move(result));
    }
  };
  if (auto s = app.run_on_main_thread(Job(promise, app, event, target, std::move(payload))); !s) return fail(s.error());
  try {
    auto result = outcome.get();
    if (result) return fail(*result);
    return fw::json(nullptr);
  } catch (const std::future_error&) {
    return fail("terminal event delivery stopped");
  }
}

}  // namespace qm::events
