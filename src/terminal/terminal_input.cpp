/*
 * Turns writes from many threads into one sequence on the terminal. write queues an item and, when
 * no drain is under way, posts a job to the blocking pool; drain then takes items one at a time
 * until the queue is empty. The queue and draining_ change together under mutex_, so an item
 * queued just as drain ends is either seen by it or starts a new job.
 */
#include "terminal/terminal_input.h"

#include <future>

#include "core/log.h"
#include "core/runtime.h"

namespace qm::terminal {

std::shared_ptr<TerminalInput> TerminalInput::create(PtyWriter writer) {
  return std::shared_ptr<TerminalInput>(new TerminalInput(std::move(writer)));
}

void TerminalInput::write(std::string bytes, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(bytes), std::move(done));
    if (draining_) return;  // the running job takes it in turn
    draining_ = true;
  }
  // A job the pool drops unrun (it has stopped) fails what waits, instead of leaving it unanswered.
  struct DrainJob {
    std::shared_ptr<TerminalInput> self;
    explicit DrainJob(std::shared_ptr<TerminalInput> s) : self(std::move(s)) {}
    DrainJob(DrainJob&&) = default;
    ~DrainJob() {
      if (self) self->fail_queued("the asynchronous runtime has stopped");
    }
    // Emptying self first keeps the destructor from failing the queue after a normal run; the
    // temporary pointer keeps the object alive until drain returns.
    void operator()() { std::exchange(self, nullptr)->drain(); }
  };
  (void)Runtime::global().post_blocking(DrainJob{shared_from_this()});
}

void TerminalInput::fail_queued(const std::string& why) {
  std::deque<std::pair<std::string, Done>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    draining_ = false;
  }
  // The callbacks run after the lock is released, so one that calls write again does not deadlock
  // on mutex_.
  for (auto& [unused, done] : dropped)
    if (done) done(fail(why));
}

Status TerminalInput::write_and_wait(std::string bytes) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto outcome = promise->get_future();
  write(std::move(bytes), [promise](Status s) { promise->set_value(std::move(s)); });
  return outcome.get();
}

void TerminalInput::drain() {
  for (;;) {
    std::pair<std::string, Done> item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    Status status = writer_.write_all(item.first);
    if (!status) log_line("pty", "write_all failed: " + status.error().message);
    else if (status = writer_.flush(); !status) log_line("pty", "flush failed: " + status.error().message);
    if (item.second) item.second(std::move(status));
  }
}

}  // namespace qm::terminal
