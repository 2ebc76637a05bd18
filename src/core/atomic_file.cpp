#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/uuid.h"

namespace qm {
namespace fs = std::filesystem;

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
}  // namespace

Status atomic_write_file(const fs::path& target_in, std::string_view bytes, const AtomicWriteOptions& options) {
  fs::path target = target_in;
  // Follow a symlink chain so the link itself stays in place.
  std::error_code ec;
  for (int depth = 0; !options.replace_links && depth < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++depth) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }

  unsigned mode = options.new_mode & ~current_umask();
  struct stat st{};
  // Only a regular file lends its mode and owner; a link left in place (replace_links) does not.
  bool exists = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (exists) mode = st.st_mode & 07777;
  if (options.force_mode) mode = *options.force_mode;

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / temp_name(target, options.temp_pattern);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno("open " + tmp.string()));

  auto cleanup = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto w = write_all(fd, bytes); !w) return cleanup(w.error());
  if (options.keep_owner && exists) (void)::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, mode) != 0) return cleanup(Error::from_errno("fchmod"));
  if (::fsync(fd) != 0) return cleanup(Error::from_errno("fsync"));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("close"));
  }
  if (options.before_rename) {
    if (auto ok = options.before_rename(); !ok) {
      ::unlink(tmp.c_str());
      return ok;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = Error::from_errno("rename " + target.string());
    ::unlink(tmp.c_str());
    if (options.rename_failed) *options.rename_failed = true;
    return fail(std::move(e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open " + path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::from_errno("read " + path.string());
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qm
