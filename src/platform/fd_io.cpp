#include "platform/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::platform {
namespace {
Error system_error(const char* call, int err) {
  Error e(std::strerror(err));
  e.call = call;
  e.errno_value = err;
  return e;
}
}  // namespace

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("write", errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> read_some(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(system_error("read", errno));
  }
}

Result<CappedRead> read_capped(int fd, size_t cap) {
  CappedRead out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= cap)
    out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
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
