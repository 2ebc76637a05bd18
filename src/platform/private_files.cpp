/*
 * Opens, creates and reads files so that each check holds for the very file used afterwards. The
 * openers check type with fstat on the descriptor they return, except open_for_reading, which
 * takes whatever the path names. The no-follow and append variants share open_regular and differ
 * only in flags and starting folder. Creation relies on calls that refuse an existing name, and a
 * descriptor is owned by a UniqueFd from the moment it is open, so early returns close it.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::platform {
Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_os_text(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_regular_for_reading(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return fail(Error::from_os_text(errno));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_os_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::from_os_text(EISDIR));  // what reading it would have said
  if (!S_ISREG(st.st_mode)) {
    Error e("not a regular file");
    e.errno_value = EINVAL;
    return fail(std::move(e));
  }
  return fd;
}

Status ensure_private_file(const std::filesystem::path& path, unsigned mode) {
  // Without O_EXCL an existing file is opened unchanged; the mode counts only for a new one.
  int raw = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (raw < 0) return fail(Error::from_errno("open " + path.string()));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno("fstat " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
  // Bits are only taken away, never added. With mode 0600, a file at 0644 has 0044 too much and
  // becomes 0600, while one at 0400 has nothing extra and stays 0400.
  if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd.get(), st.st_mode & 07777 & mode) != 0)
    return fail(Error::from_errno("fchmod " + path.string()));
  return {};
}


namespace {
// Non-blocking mode serves only the open and the type check; it is cleared before the descriptor
// is handed out. The mode matters only when the flags hold O_CREAT.
Result<UniqueFd> open_regular(int dir, const char* path, int flags, unsigned mode) {
  int raw = ::openat(dir, path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (raw < 0) return fail(Error::from_os_text(errno));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_os_text(errno));
  if (!S_ISREG(st.st_mode)) {
    Error e("Not a regular file");
    e.errno_value = EINVAL;
    return fail(std::move(e));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}
}  // namespace

Result<UniqueFd> open_regular_no_follow(const std::filesystem::path& path) {
  return open_regular(AT_FDCWD, path.c_str(), O_RDONLY, 0);
}

Result<UniqueFd> open_regular_for_append_at(int dir, const std::string& name, unsigned new_mode) {
  auto rw = open_regular(dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT, new_mode);
  // A file we may write but not read is still appended to.
  if (!rw && rw.error().errno_value == EACCES)
    return open_regular(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT, new_mode);
  return rw;
}

// AT_FDCWD makes a relative path start at the working directory, as a plain open would.
Result<UniqueFd> open_regular_for_append(const std::filesystem::path& path, unsigned new_mode) {
  return open_regular_for_append_at(AT_FDCWD, path.string(), new_mode);
}

Result<std::string> read_up_to(int fd, size_t max) {
  std::string out;
  char buf[1 << 16];
  while (out.size() < max) {
    // Asks for no more than is still allowed: with max 100,000, a full first read of 65,536 leaves
    // at most 34,464 for the next.
    auto n = read_some(fd, buf, std::min(sizeof buf, max - out.size()));
    if (!n) {
      if (out.empty()) return std::unexpected(std::move(n).error());
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so afterwards tmpl holds the real name of the folder.
  if (!::mkdtemp(tmpl.data())) return fail(Error::from_errno("mkdtemp " + tmpl));
  return std::filesystem::path(tmpl);
}

Status create_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(Error::from_errno("mkdir " + path.string()));
  return {};
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return fail(Error::from_errno("open " + path.string()));
  UniqueFd fd(raw);
  // Takes errno into the error first, since closing and unlinking may overwrite it. It is used
  // only after the exclusive open succeeded, so a file that was already there is never removed by
  // a failed open.
  auto remove_and_fail = [&](const char* call) {
    Error e = Error::from_errno(call);
    fd.reset();
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  // The umask may have narrowed the mode at creation.
  if (::fchmod(fd.get(), mode) != 0) return remove_and_fail("fchmod");
  if (auto s = write_all(fd.get(), bytes); !s) {
    // The failure arrives in the result, but remove_and_fail reads errno, so the number is put
    // back there.
    errno = s.error().errno_value;
    return remove_and_fail("write");
  }
  if (::fsync(fd.get()) != 0) return remove_and_fail("fsync");
  return {};
}

}  // namespace qm::platform
