#pragma once
// A wake-up signal for a thread that waits in poll(): one side raises it, the
// waiting side sees its descriptor become readable. Raising it again before it
// is seen changes nothing.
#include <chrono>
#include <span>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

class EventFd {
 public:
  static Result<EventFd> create();
  EventFd(EventFd&&) noexcept = default;
  EventFd& operator=(EventFd&&) noexcept = default;

  // Thread-safe.
  void raise() const;
  int fd() const { return fd_.get(); }

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Waits until one of the descriptors is readable (or has hung up); answers the
// index of the first such one, in the order given.
Result<size_t> wait_readable(std::span<const int> fds);

}  // namespace qm::platform
