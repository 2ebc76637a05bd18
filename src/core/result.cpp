#include "core/result.h"

#include <cerrno>
#include <cstring>

namespace qm {

Error Error::from_syscall(std::string_view call, int err) {
  Error e(std::string(call) + ": " + std::strerror(err));
  e.call = std::string(call);
  e.errno_value = err;
  return e;
}

Error Error::from_errno(std::string_view call) { return from_syscall(call, errno); }

}  // namespace qm
