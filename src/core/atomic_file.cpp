#include "core/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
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

// A new file in `dir` holding the bytes, durable, under the name `tmp`. Written
// unnamed first where the file system allows, so a process killed while
// writing leaves nothing behind.
Status write_temporary(const fs::path& dir, const fs::path& tmp, std::string_view bytes, unsigned mode,
                       const struct stat* owner) {
  bool unnamed = true;
  int raw = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (raw < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(Error::from_errno("open " + dir.string()));
    unnamed = false;
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return fail(Error::from_errno("open " + tmp.string()));
  }
  Fd fd(raw);
  auto failed = [&](Error e) -> Status {
    if (!unnamed) ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return failed(w.error());
  // Only a privileged process can give a file away; the caller decides what a refusal means.
  if (owner) (void)::fchown(fd.get(), owner->st_uid, owner->st_gid);
  if (::fchmod(fd.get(), mode) != 0) return failed(Error::from_errno("fchmod"));
  if (::fsync(fd.get()) != 0) return failed(Error::from_errno("fsync"));
  if (unnamed) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        ::linkat(fd.get(), "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) != 0)
      return fail(Error::from_errno("link " + tmp.string()));
  }
  if (::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("close"));
  }
  return {};
}

bool owner_kept(const fs::path& tmp, const struct stat& old) {
  struct stat st{};
  return ::lstat(tmp.c_str(), &st) == 0 && st.st_uid == old.st_uid && st.st_gid == old.st_gid;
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
  fs::path tmp = dir / temp_name(target, options.temp_pattern);
  TRY_STATUS(write_temporary(dir, tmp, bytes, mode, nullptr));
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    Error e = Error::from_errno("link " + target.string());
    ::unlink(tmp.c_str());
    if (options.rename_failed) *options.rename_failed = true;
    return fail(std::move(e));
  }
  ::unlink(tmp.c_str());
  sync_folder(dir);
  return {};
}
}  // namespace

Status atomic_write_file(const fs::path& named, std::string_view bytes, const AtomicWriteOptions& options) {
  if (options.no_replace) return create_new_file(named, bytes, options);
  fs::path target = named;
  struct stat st{};
  bool exists = false;
  if (::lstat(target.c_str(), &st) == 0) {
    exists = true;
    if (S_ISLNK(st.st_mode)) {
      switch (options.links) {
        case LinkPolicy::refuse:
          return fail(link_not_followed_text(named));
        case LinkPolicy::replace:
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
  fs::path tmp = dir / temp_name(target, options.temp_pattern);
  TRY_STATUS(write_temporary(dir, tmp, bytes, mode, exists ? &st : nullptr));
  if (users_file && exists && !owner_kept(tmp, st)) {
    // A rename would hand the file to us: rewrite it where it is instead.
    ::unlink(tmp.c_str());
    return write_in_place(target, st, bytes, options);
  }
  if (options.before_rename) {
    if (auto ok = options.before_rename(); !ok) {
      ::unlink(tmp.c_str());
      return ok;
    }
  }
  // Last look: nothing but a regular file (or the link being replaced) is renamed over.
  struct stat now{};
  if (::lstat(target.c_str(), &now) == 0 && !S_ISREG(now.st_mode) &&
      !(S_ISLNK(now.st_mode) && options.links == LinkPolicy::replace)) {
    ::unlink(tmp.c_str());
    return fail(S_ISLNK(now.st_mode) && options.links == LinkPolicy::refuse ? link_not_followed_text(named)
                                                                            : not_regular_file_text(named));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = Error::from_errno("rename " + target.string());
    ::unlink(tmp.c_str());
    if (options.rename_failed) *options.rename_failed = true;
    return fail(std::move(e));
  }
  // Make the rename itself durable.
  sync_folder(dir);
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
