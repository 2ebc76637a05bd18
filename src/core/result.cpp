/*
 * Builds Error values and user-facing text from errno numbers.
 */
#include "core/result.h"

#include <cerrno>
#include <cstring>

namespace qm {

Error Error::from_syscall(std::string_view call, int err) {
  Error e(std::string(call) + ": " + os_error_text(err));
  e.call = std::string(call);
  e.errno_value = err;
  return e;
}

Error Error::from_os_text(int err, std::string_view call) {
  Error e(os_error_text(err));
  e.call = std::string(call);
  e.errno_value = err;
  return e;
}

// errno is read as the argument, before any string is built that could change it.
Error Error::from_errno(std::string_view call) { return from_syscall(call, errno); }

std::string Error::os_text() const { return errno_value != 0 ? os_error_sentence(errno_value) : message; }

std::string os_error_text(int err) {
  char buffer[256];
  // The GNU form may return a fixed string and leave buffer untouched, so only the returned
  // pointer counts.
  return ::strerror_r(err, buffer, sizeof buffer);  // the GNU form: thread-safe
}

std::string os_error_sentence(int err) { return os_error_text(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace qm
