#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {
namespace {
Error system_error(int err) {
  Error e(std::strerror(err));
  e.errno_value = err;
  return e;
}
}  // namespace

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_regular_for_reading(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return fail(system_error(errno));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(system_error(EISDIR));  // what reading it would have said
  if (!S_ISREG(st.st_mode)) {
    Error e("not a regular file");
    e.errno_value = EINVAL;
    return fail(std::move(e));
  }
  return fd;
}

Status ensure_private_file(const std::filesystem::path& path, unsigned mode) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (raw < 0) return fail(Error::from_errno("open " + path.string()));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno("fstat " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
  if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd.get(), st.st_mode & 07777 & mode) != 0)
    return fail(Error::from_errno("fchmod " + path.string()));
  return {};
}

Result<CappedRead> read_capped(int fd, size_t cap) {
  CappedRead out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= cap)
    out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    size_t want = std::min(sizeof buf, cap + 1 - out.bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
    if (out.bytes.size() > cap) {
      out.over_cap = true;
      break;
    }
  }
  return out;
}

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(Error::from_errno("mkdtemp " + tmpl));
  return std::filesystem::path(tmpl);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return fail(Error::from_errno("open " + path.string()));
  UniqueFd fd(raw);
  auto remove_and_fail = [&](const char* call) {
    Error e = Error::from_errno(call);
    fd.reset();
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  // The umask may have narrowed the mode at creation.
  if (::fchmod(fd.get(), mode) != 0) return remove_and_fail("fchmod");
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return remove_and_fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return remove_and_fail("fsync");
  return {};
}

}  // namespace qm::platform
