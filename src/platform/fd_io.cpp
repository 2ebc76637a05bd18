/*
 * Loops over read(2) and write(2) until the count is met, the input ends or an error other than
 * EINTR turns up. write_all relies on the descriptor blocking, while write_all_until waits in poll
 * on the output and a stop descriptor together. read_capped gathers its bytes through read_some,
 * which handles EINTR for it.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::platform {

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_os_text(errno, "write"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status write_all_until(int fd, std::string_view bytes, int stop_fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::from_os_text(errno, "fcntl"));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::from_os_text(errno, "write"));
    // Reached only when the output is full, so stop_fd is consulted only then. The wait has no
    // timeout and ends on room, a stop or an error.
    pollfd polls[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    int rc = ::poll(polls, 2, -1);
    if (rc < 0 && errno != EINTR) return fail(Error::from_os_text(errno, "poll"));
    // Any event counts, so closing the other end of a stop pipe (POLLHUP) stops the write too.
    if (rc > 0 && polls[1].revents != 0) return fail("stopped");
  }
  return {};
}

Result<size_t> read_some(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::from_os_text(errno, "read"));
  }
}

Result<CappedRead> read_capped(int fd, size_t cap) {
  CappedRead out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= cap)
    out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    // The extra byte tells a full input from a longer one: with cap 10 and 10 bytes held, want is
    // 1, and reading 0 means it fitted.
    size_t want = std::min(sizeof buf, cap + 1 - out.bytes.size());
    size_t n = TRY(read_some(fd, buf, want));
    if (n == 0) break;
    out.bytes.append(buf, n);
    if (out.bytes.size() > cap) {
      out.over_cap = true;
      break;
    }
  }
  return out;
}

}  // namespace qm::platform
