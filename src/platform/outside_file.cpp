/*
 * Opens first and judges afterwards: type and size limits apply to the open descriptor, so
 * swapping the path later cannot change what is read. The path is looked at again only after a
 * failed open, to choose a clearer message.
 */
#include "platform/outside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace qm::platform {

Result<std::string> read_outside_file(const std::filesystem::path& path, const OutsideReadOptions& options) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  int raw = ::open(path.c_str(), flags);
  if (raw < 0) {
    // Saved at once, because the lstat and stat calls below may overwrite errno.
    int err = errno;
    struct stat lst{};
    // ELOOP can also come from a chain of links in an earlier folder, so lstat confirms that the
    // last component itself is a link.
    if (err == ELOOP && !options.follow_links && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return fail(link_not_followed_text(path));
    // A socket cannot be opened at all (ENXIO): it is still no regular file.
    struct stat st{};
    int looked = options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(not_regular_file_text(path));
    return fail(Error::from_syscall("open " + path.string(), err));
  }
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno("fstat " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_text(path));
  auto read = read_capped(fd.get(), options.max_bytes);
  if (!read) {
    Error e = Error::from_syscall("read " + path.string(), read.error().errno_value);
    return fail(std::move(e));
  }
  if (read->over_cap)
    return fail(path.string() + " is larger than " + std::to_string(options.max_bytes) + " bytes");
  return std::move(read->bytes);
}

}  // namespace qm::platform
