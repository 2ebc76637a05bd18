/*
 * Opens the file first and locks it second, with the descriptor already owned by a UniqueFd when
 * flock is tried, and moves that ownership into the returned FileLock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {

Result<std::optional<FileLock>> FileLock::try_exclusive(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (raw < 0) return fail(Error::from_errno("open " + path.string()));
  UniqueFd fd(raw);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
    if (errno == EINTR) continue;
    // Contention is a successful Result holding an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(Error::from_errno("flock " + path.string()));
  }
}

}  // namespace qm::platform
