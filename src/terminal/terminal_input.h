#pragma once
// The input side of one terminal: a queue of writes, taken in arrival order.
//
// A write to a pseudo-terminal waits while the program in it does not read its
// input, possibly for good. So writes are never made on the caller's thread:
// they queue here, and one job on the blocking pool writes them one after
// another while the queue has any. A stuck terminal therefore holds at most
// one thread however many writes wait for it, and nobody else waits on it.
// Closing the terminal (dropping its master) fails the write in progress;
// every write still queued then fails at once with the same error.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "platform/pty.h"

namespace qm::terminal {

class TerminalInput : public std::enable_shared_from_this<TerminalInput> {
 public:
  // Told the outcome of one write, on the thread that made it.
  using Done = std::move_only_function<void(Status)>;

  static std::shared_ptr<TerminalInput> create(PtyWriter writer);

  // Queues every byte of `bytes`; `done` (may be empty) hears how it went.
  // Failures are logged ("[pty] write_all failed: ...").
  void write(std::string bytes, Done done);
  // The same, waiting for the outcome (not on the main thread: it can wait long).
  Status write_and_wait(std::string bytes);

  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

 private:
  explicit TerminalInput(PtyWriter writer) : writer_(std::move(writer)) {}
  void drain();
  void fail_queued(const std::string& why);

  std::mutex mutex_;  // a leaf: never held while writing
  std::deque<std::pair<std::string, Done>> queue_;
  bool draining_ = false;
  PtyWriter writer_;  // used only by the one draining job
};

}  // namespace qm::terminal
