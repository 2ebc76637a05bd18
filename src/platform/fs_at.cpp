/*
 * Issues Linux file calls relative to held descriptors and turns each failure into an error naming
 * the call. On top of these wrappers sit two longer operations: remove_tree_at, which stats, lists
 * through DirReader, recurses and then unlinks, and copy_contents, which tries a copy inside the
 * kernel before using read_some and write_all. Reopening, naming or finding the path of a held
 * file goes through its /proc/self/fd entry, so those three need /proc mounted.
 */
#include "platform/fs_at.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

Result<UniqueFd> open_at(int dir, const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno("openat"));
  return UniqueFd(fd);
}

Result<UniqueFd> open_dir_at(int dir, const std::string& name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Result<UniqueFd> open_resolved(int dir, const std::string& path, int flags, uint64_t resolve, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  long fd;
  // Made as a raw syscall; the size argument tells the kernel which version of open_how it is
  // given.
  do fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno("openat2"));
  return UniqueFd(static_cast<int>(fd));
}

Result<struct stat> stat_at(int dir, const std::string& path, bool follow) {
  struct stat st{};
  if (::fstatat(dir, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno("fstatat"));
  return st;
}

Result<struct stat> stat_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno("fstat"));
  return st;
}

Result<struct statx> statx_at(int dir, const std::string& path, unsigned mask) {
  struct statx stx{};
  if (::statx(dir, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &stx) != 0)
    return fail(Error::from_errno("statx"));
  return stx;
}

Result<struct statx> statx_fd(int fd, unsigned mask) {
  struct statx stx{};
  // The empty path with AT_EMPTY_PATH makes statx describe fd itself instead of a name below it.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &stx) != 0)
    return fail(Error::from_errno("statx"));
  return stx;
}

namespace {
std::string proc_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
}  // namespace

Result<std::string> fd_path(int fd) {
  std::string link = proc_fd(fd);
  std::vector<char> buffer(65536);
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(Error::from_errno("readlink"));
  // readlink neither terminates the text nor reports truncation, so a result that fills all 65536
  // bytes is treated as cut short.
  if (static_cast<size_t>(n) >= buffer.size()) return fail(Error::from_syscall("readlink", ENAMETOOLONG));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// The result has its own file position and access mode, unlike a dup. The /proc entry is itself a
// link, so passing O_NOFOLLOW in flags would make this fail.
Result<UniqueFd> reopen_fd(int fd, int flags) { return open_at(AT_FDCWD, proc_fd(fd), flags); }

Status link_fd_at(int fd, int dir, const std::string& name) {
  // AT_SYMLINK_FOLLOW applies to the source: it makes linkat go through the /proc link to the held
  // file instead of trying to link that /proc entry.
  if (::linkat(AT_FDCWD, proc_fd(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return fail(Error::from_errno("linkat"));
  return {};
}

Result<bool> on_network_filesystem(int fd) {
  struct statfs sf{};
  if (::fstatfs(fd, &sf) != 0) return fail(Error::from_errno("fstatfs"));
  // f_type is signed; where it has 32 bits, a value such as 0xFF534D42 is negative, and the cast
  // keeps it equal to the unsigned constants below.
  switch (static_cast<unsigned long>(sf.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case AFS_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case V9FS_MAGIC:
    case 0x00C36400UL:  // Ceph
      return true;
    default:
      return false;
  }
}

Status sync_fd(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::from_errno("fsync"));
  return {};
}

Status mkdir_at(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return fail(Error::from_errno("mkdirat"));
  return {};
}

Status unlink_at(int dir, const std::string& name, bool folder) {
  if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return fail(Error::from_errno("unlinkat"));
  return {};
}

Status rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  // There is no fallback to a plain rename: a file system without support for the flag gives an
  // error, so the promise not to replace is never weakened.
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(Error::from_errno("renameat2"));
  return {};
}

Status rename_exchange(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) != 0)
    return fail(Error::from_errno("renameat2"));
  return {};
}

Status rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return fail(Error::from_errno("renameat"));
  return {};
}

Status link_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  // With flags 0, a symbolic link at `from` is itself given the second name, not its target.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(Error::from_errno("linkat"));
  return {};
}

Status fchmod_fd(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail(Error::from_errno("fchmod"));
  return {};
}

// Works depth first, since a folder can be removed only once it is empty. Each level keeps a
// descriptor and a DirReader buffer of 32 KiB until its children are gone, so deep trees use both
// in proportion to their depth.
Status remove_tree_at(int dir, const std::string& name) {
  auto st = stat_at(dir, name, false);
  if (!st) return st.error().errno_value == ENOENT ? Status{} : Status(fail(st.error()));
  if (!S_ISDIR(st->st_mode)) {
    // ENOENT here means someone else removed the entry after the stat, which is the wanted outcome
    // anyway.
    if (auto u = unlink_at(dir, name, false); !u && u.error().errno_value != ENOENT) return u;
    return {};
  }
  {
    // If the folder was swapped for a link since the stat, O_NOFOLLOW makes this fail instead of
    // walking the link's target.
    auto sub = open_dir_at(dir, name);
    if (!sub) return fail(sub.error());
    // Names are collected first: unlinking while getdents walks the same folder may skip entries.
    std::vector<std::string> names;
    DirReader reader(sub->get());
    DirEntry entry;
    for (;;) {
      auto more = reader.next(entry);
      if (!more) return fail(more.error());
      if (!*more) break;
      // Copied into a string because entry.name points into the reader's buffer, which the next
      // read overwrites.
      names.emplace_back(entry.name);
    }
    for (const auto& n : names) TRY_STATUS(remove_tree_at(sub->get(), n));
  }
  // An entry added after the listing leaves the folder non-empty, and that error is returned
  // without another pass.
  if (auto u = unlink_at(dir, name, true); !u && u.error().errno_value != ENOENT) return u;
  return {};
}

Status copy_contents(int from, int to) {
  bool fallback = false;
  while (!fallback) {
    // Null offsets make the kernel use and advance both descriptors' own positions. The fallback
    // can therefore take over partway and continue where the last successful call stopped. Each
    // call copies at most 1 GiB, and the loop runs on until 0 is returned.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean this pair of files or this kernel cannot do the copy, so read and write
    // are tried; others, such as ENOSPC, end it.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) fallback = true;
    else return fail(Error::from_errno("copy_file_range"));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto n = read_some(from, buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    TRY_STATUS(write_all(to, std::string_view(buffer.data(), *n)));
  }
}

// Hands out one record per call and refills the buffer when it is used up. The position in the
// folder belongs to the descriptor, so a second reader on it goes on from where the first one's
// reads stopped.
Result<bool> DirReader::next(DirEntry& out) {
  for (;;) {
    if (pos_ >= end_) {
      ssize_t n;
      do n = ::getdents64(fd_, buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) return fail(Error::from_errno("getdents64"));
      if (n == 0) return false;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    auto* d = reinterpret_cast<const dirent64*>(buffer_.data() + pos_);
    // Records vary in length, so d_reclen leads to the next: lengths 24 and 32 in a 56-byte fill
    // give positions 0, 24 and 56, then a refill. Advancing before the dot check keeps a skipped
    // entry from being read again.
    pos_ += d->d_reclen;
    const char* name = d->d_name;
    // Matches exactly "." and ".."; names such as ".git" or "..a" are passed on.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    out.name = std::string_view(name);
    out.type = d->d_type;
    out.inode = d->d_ino;
    return true;
  }
}

}  // namespace qm::platform
