#include "core/atomic_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/uuid.h"

namespace qm {
namespace fs = std::filesystem;

std::string link_not_followed_text(const fs::path& path) {
  return path.string() + " is a symbolic link, which the program does not follow for its own files";
}

std::string not_regular_file_text(const fs::path& path) { return path.string() + " is not a regular file"; }

namespace {
Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("write"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::string temp_name(const fs::path& target, const std::string& pattern) {
  std::string id = uuid_v4();
  if (pattern.empty()) return "." + target.filename().string() + "." + id + ".tmp";
  std::string name = pattern;
  if (auto pos = name.find("{uuid}"); pos != std::string::npos) name.replace(pos, 6, id);
  if (auto pos = name.find("{id}"); pos != std::string::npos) {
    std::erase(id, '-');
    name.replace(pos, 4, id);
  }
  return name;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Truncates and rewrites the file the path names, keeping its inode, owner,
// mode and every hard link. `expected` is what the checks saw: a file swapped
// in since then is not written.
Status write_in_place(const fs::path& target, const struct stat& expected, std::string_view bytes,
                      const AtomicWriteOptions& options) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (options.rename_failed) *options.rename_failed = true;
    return fail(Error::from_errno("open " + target.string()));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno("fstat " + target.string()));
  if (!S_ISREG(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino)
    return fail(not_regular_file_text(target));
  if (options.before_rename) TRY_STATUS(options.before_rename());
  if (options.force_mode && ::fchmod(fd.get(), *options.force_mode) != 0) return fail(Error::from_errno("fchmod"));
  if (::ftruncate(fd.get(), 0) != 0) {
    if (options.rename_failed) *options.rename_failed = true;
    return fail(Error::from_errno("ftruncate " + target.string()));
  }
  TRY_STATUS(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno("fsync"));
  if (::close(fd.release()) != 0) return fail(Error::from_errno("close"));
  return {};
}

// A new file in `dir` holding the bytes, durable, not yet under any name where
// the file system allows (O_TMPFILE), else under the name `tmp` already. It is
// given a name only at the last moment (`name`), so a process killed while
// writing, or while its caller takes a last look, leaves nothing behind.
class Temporary {
 public:
  explicit Temporary(fs::path tmp) : tmp_(std::move(tmp)) {}
  ~Temporary() {
    if (named_ && !kept_) ::unlink(tmp_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  Status write(const fs::path& dir, std::string_view bytes, unsigned mode, const struct stat* owner) {
    int raw = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (raw < 0) {
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(Error::from_errno("open " + dir.string()));
      raw = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0) return fail(Error::from_errno("open " + tmp_.string()));
      named_ = true;
    }
    fd_.reset(raw);
    TRY_STATUS(write_all(fd_.get(), bytes));
    // Only a privileged process can give a file away; the caller decides what a refusal means.
    if (owner) (void)::fchown(fd_.get(), owner->st_uid, owner->st_gid);
    if (::fchmod(fd_.get(), mode) != 0) return fail(Error::from_errno("fchmod"));
    if (::fsync(fd_.get()) != 0) return fail(Error::from_errno("fsync"));
    if (::fstat(fd_.get(), &identity_) != 0) return fail(Error::from_errno("fstat"));
    return {};
  }

  // Device and inode of the new file.
  const struct stat& identity() const { return identity_; }

  bool owner_is(const struct stat& old) const {
    struct stat st{};
    return ::fstat(fd_.get(), &st) == 0 && st.st_uid == old.st_uid && st.st_gid == old.st_gid;
  }

  // Links the file at `at` (its own name when empty); fails with EEXIST when
  // something stands there.
  Status name(const fs::path& at = {}) {
    const fs::path& where = at.empty() ? tmp_ : at;
    if (named_) {
      if (!at.empty() && ::link(tmp_.c_str(), where.c_str()) != 0) return fail(Error::from_errno("link " + where.string()));
    } else {
      std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, where.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
          (errno == EEXIST || ::linkat(fd_.get(), "", AT_FDCWD, where.c_str(), AT_EMPTY_PATH) != 0))
        return fail(Error::from_errno("link " + where.string()));
      if (at.empty()) named_ = true;
    }
    if (::close(fd_.release()) != 0) return fail(Error::from_errno("close"));
    return {};
  }

  // The name now belongs to the target (renamed or exchanged away).
  void keep() { kept_ = true; }
  const fs::path& path() const { return tmp_; }

 private:
  fs::path tmp_;
  Fd fd_;
  struct stat identity_{};
  bool named_ = false;
  bool kept_ = false;
};

// Puts the durable file `tmp` (device and inode `ours`) at `target` so that
// nothing but a regular file (with `link`, or that link) is ever replaced: the
// two names are exchanged, what came out is looked at, and it is exchanged
// back when it is anything else. A plain rename after a last look could be
// raced onto a FIFO or socket swapped in meanwhile. `expected` is null when
// nothing stood at the target: then the name is taken only while it is free.
Status swap_into_place(const fs::path& named, const fs::path& target, const fs::path& tmp, const struct stat& ours,
                       const struct stat* expected, bool link, const AtomicWriteOptions& options) {
  auto refused = [&](const struct stat& got) -> Status {
    if (S_ISLNK(got.st_mode) && options.links == LinkPolicy::refuse) return fail(link_not_followed_text(named));
    return fail(not_regular_file_text(named));
  };
  auto rename_error = [&](const char* call) -> Status {
    Error e = Error::from_errno(std::string(call) + " " + target.string());
    ::unlink(tmp.c_str());
    if (options.rename_failed) *options.rename_failed = true;
    return fail(std::move(e));
  };
  if (expected == nullptr) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return rename_error("rename");
    // Something came meanwhile (or no exchange here): it goes through the look below.
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return rename_error("rename");
    // No exchange on this file system: the last look, then a plain rename.
    struct stat now{};
    if (::lstat(target.c_str(), &now) == 0 && !S_ISREG(now.st_mode) && !(link && S_ISLNK(now.st_mode))) {
      ::unlink(tmp.c_str());
      return refused(now);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) return rename_error("rename");
    return {};
  }
  // `tmp` now names what stood at the target.
  struct stat out{};
  if (::lstat(tmp.c_str(), &out) != 0) return {};  // already gone: nothing of anyone's to keep
  // A regular file (another writer's, maybe) is replaced as a rename would;
  // a FIFO, socket, device or folder swapped in is not.
  if (S_ISREG(out.st_mode) || (link && S_ISLNK(out.st_mode))) {
    ::unlink(tmp.c_str());
    return {};
  }
  // Not what was checked: it goes back, and our file with it (only ours is
  // ever removed: if the target moved once more meanwhile, what came back
  // stays under the temporary name rather than be lost).
  Status back = refused(out);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat now{};
    if (::lstat(tmp.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino) ::unlink(tmp.c_str());
  }
  return back;
}

void sync_folder(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The no-replace write: link() never replaces what stands at its new name.
Status create_new_file(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) return fail(Error::from_syscall("link " + target.string(), EEXIST));
  if (errno != ENOENT) return fail(Error::from_errno("stat " + target.string()));
  unsigned mode = options.force_mode ? *options.force_mode : options.new_mode & ~current_umask();
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Temporary tmp(dir / temp_name(target, options.temp_pattern));
  TRY_STATUS(tmp.write(dir, bytes, mode, nullptr));
  // Straight at the target: only a whole file ever has the name.
  if (auto named = tmp.name(target); !named) {
    if (options.rename_failed) *options.rename_failed = true;
    return named;
  }
  sync_folder(dir);
  return {};
}
}  // namespace

Status atomic_write_file(const fs::path& named, std::string_view bytes, const AtomicWriteOptions& options) {
  if (options.no_replace) return create_new_file(named, bytes, options);
  fs::path target = named;
  struct stat st{};
  bool exists = false;
  std::optional<struct stat> replaced_link;
  if (::lstat(target.c_str(), &st) == 0) {
    exists = true;
    if (S_ISLNK(st.st_mode)) {
      switch (options.links) {
        case LinkPolicy::refuse:
          return fail(link_not_followed_text(named));
        case LinkPolicy::replace:
          replaced_link = st;
          exists = false;  // the link itself goes; what it points at is never touched
          break;
        case LinkPolicy::write_through: {
          char resolved[PATH_MAX];
          if (!::realpath(named.c_str(), resolved)) {
            if (errno == ENOENT) return fail(not_regular_file_text(named));  // a link to nothing
            return fail(Error::from_errno("realpath " + named.string()));
          }
          target = resolved;
          if (::lstat(target.c_str(), &st) != 0) return fail(Error::from_errno("stat " + target.string()));
          break;
        }
      }
    }
    // A folder answers what renaming over it would have said.
    if (exists && S_ISDIR(st.st_mode)) return fail(Error::from_syscall("rename " + named.string(), EISDIR));
    if (exists && !S_ISREG(st.st_mode)) return fail(not_regular_file_text(named));
  } else if (errno != ENOENT) {
    return fail(Error::from_errno("stat " + target.string()));
  }

  const bool users_file = options.links == LinkPolicy::write_through;
  // A user's file is written as a direct write would be: refused when the user may not write it.
  if (users_file && exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return fail(Error::from_errno("access " + target.string()));
  if (users_file && exists && st.st_nlink > 1) return write_in_place(target, st, bytes, options);

  unsigned mode = options.new_mode & ~current_umask();
  if (exists) mode = st.st_mode & 07777;
  if (options.force_mode) mode = *options.force_mode;

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Temporary tmp(dir / temp_name(target, options.temp_pattern));
  TRY_STATUS(tmp.write(dir, bytes, mode, exists ? &st : nullptr));
  if (users_file && exists && !tmp.owner_is(st)) {
    // A rename would hand the file to us: rewrite it where it is instead.
    return write_in_place(target, st, bytes, options);
  }
  if (options.before_rename) TRY_STATUS(options.before_rename());
  TRY_STATUS(tmp.name());
  const struct stat* checked = replaced_link ? &*replaced_link : exists ? &st : nullptr;
  Status placed = swap_into_place(named, target, tmp.path(), tmp.identity(), checked, replaced_link.has_value(), options);
  tmp.keep();  // from here the name is looked after by the swap alone
  TRY_STATUS(placed);
  // Make the rename itself durable.
  sync_folder(dir);
  return {};
}

Status write_file_in_place(const fs::path& path, std::string_view bytes) {
  // Nothing but a regular file is opened for writing: opening a device or a
  // FIFO can already act.
  struct stat before{};
  bool existed = ::stat(path.c_str(), &before) == 0;
  if (!existed && errno != ENOENT) return fail(Error::from_errno("stat " + path.string()));
  if (existed && S_ISDIR(before.st_mode)) return fail(Error::from_syscall("open " + path.string(), EISDIR));
  if (existed && !S_ISREG(before.st_mode)) return fail(not_regular_file_text(path));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(Error::from_errno("open " + path.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno("fstat " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_text(path));
  const auto old_size = static_cast<off_t>(st.st_size);
  const auto new_size = static_cast<off_t>(bytes.size());
  if (new_size > old_size &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, old_size, new_size - old_size) != 0) {
    int err = errno;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
      (void)::ftruncate(fd.get(), old_size);  // gives back what was reserved past the end
      return fail(Error::from_syscall("write " + path.string(), err));
    }
    // No reservation on this file system: written as it comes.
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  off_t at = 0;
  while (left > 0) {
    ssize_t n = ::pwrite(fd.get(), p, left, at);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::from_errno("write " + path.string()));
    }
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  if (::ftruncate(fd.get(), new_size) != 0) return fail(Error::from_errno("ftruncate " + path.string()));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno("fsync " + path.string()));
  if (::close(fd.release()) != 0) return fail(Error::from_errno("close " + path.string()));
  return {};
}

unsigned current_umask() {
  // umask() itself can only be read by setting it, which races other threads creating files.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
      break;
    }
  }
  return 077;
}

}  // namespace qm
