/*
 * Wraps the *at family of calls so that a folder is opened once and its entries are then reached
 * through the held descriptor. Opened descriptors come back as UniqueFd, while descriptors passed
 * in stay the caller's and are never closed here. Both entry_info calls share one conversion from
 * stat, and each failure keeps its errno, so callers can tell the cases apart.
 */
#include "platform/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {
namespace {
EntryInfo describe(const struct stat& st) {
  EntryInfo e;
  e.is_link = S_ISLNK(st.st_mode);
  e.is_folder = S_ISDIR(st.st_mode);
  e.is_regular = S_ISREG(st.st_mode);
  e.modified_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Keeps setuid, setgid and sticky along with the rwx bits and drops the file type: 0100644
  // becomes 0644.
  e.mode = st.st_mode & 07777;
  e.size = static_cast<uint64_t>(st.st_size);
  return e;
}
}  // namespace

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open"));
  return UniqueFd(fd);
}

Status make_folder_at(int dir_fd, const std::string& name, unsigned mode) {
  // EEXIST is accepted whatever holds the name, even a file or a link; open_folder_at is what then
  // refuses a non-folder. An existing folder keeps its own mode.
  if (::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::from_errno("mkdirat"));
  return {};
}

Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("openat"));
  return UniqueFd(fd);
}

Result<EntryInfo> entry_info_at(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno("fstatat"));
  return describe(st);
}

Result<EntryInfo> entry_info(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno("fstat"));
  return describe(st);
}

Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, unsigned mode) {
  // The umask still reduces the mode here; set_file_mode applies one exactly.
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::from_errno("openat"));
  return UniqueFd(fd);
}

Status sync_file(int fd) {
  if (::fsync(fd) != 0) return fail(Error::from_errno("fsync"));
  return {};
}

Status set_file_mode(int fd, unsigned mode) {
  if (::fchmod(fd, mode) != 0) return fail(Error::from_errno("fchmod"));
  return {};
}

// The duplicate shares its read position with dir_fd, so the stream is rewound before reading.
// Without that, a second listing of the same descriptor would start where the first one ended and
// come back empty.
Result<std::vector<std::string>> list_folder(int dir_fd) {
  // fdopendir takes over its descriptor: give it a copy.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::from_errno("fcntl"));
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(copy);
    return fail(Error::from_syscall("fdopendir", err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::from_syscall("readdir", err));
  return names;
}

Status remove_file_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(Error::from_errno("unlinkat"));
  return {};
}

Status rename_at(int dir_fd, const std::string& from, const std::string& to) {
  // Both names lie in the same folder, and an existing file at the new name is replaced in one
  // step.
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return fail(Error::from_errno("renameat"));
  return {};
}

}  // namespace qm::platform
