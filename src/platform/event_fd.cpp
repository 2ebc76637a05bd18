/*
 * Wraps an eventfd as a wake-up signal and waits on several descriptors at once. Waiting reads
 * nothing, so a raised descriptor stays readable until its counter is read.
 */
#include "platform/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qm::platform {

Result<EventFd> EventFd::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(Error::from_errno("eventfd"));
  return EventFd(UniqueFd(fd));
}

void EventFd::raise() const {
  uint64_t one = 1;
  // A full counter (EAGAIN) is already raised; nothing else can fail here.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Result<size_t> wait_readable(std::span<const int> fds) {
  std::vector<pollfd> polls;
  polls.reserve(fds.size());
  for (int fd : fds) polls.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  for (;;) {
    int rc = ::poll(polls.data(), polls.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("poll"));
    }
    // Hang-ups and errors count as well as data. With the first and third descriptors ready, the
    // answer is 0.
    for (size_t i = 0; i < polls.size(); ++i)
      if (polls[i].revents != 0) return i;
  }
}

}  // namespace qm::platform
