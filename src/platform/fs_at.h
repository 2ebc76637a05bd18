#pragma once
// File calls on held folder descriptors: every name is looked up relative to a
// descriptor the caller holds (AT_FDCWD for the working folder), so a walk or a
// tree copy never re-resolves a whole path that someone may have changed under
// it. Each call is one thin wrapper that answers the failure as
// Error::from_syscall(<call>, errno); every descriptor opened is O_CLOEXEC.
//
// Names and paths must hold no NUL byte (the kernel would cut them short);
// callers check with has_nul() and refuse before calling.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"
#include "platform/fd_io.h"

namespace qm::platform {

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }


// openat(dir, path, flags | O_CLOEXEC, mode).
Result<UniqueFd> open_at(int dir, const std::string& path, int flags, mode_t mode = 0);
// A folder below `dir`, never through a symbolic link at `name`:
// O_RDONLY | O_DIRECTORY | O_NOFOLLOW.
Result<UniqueFd> open_dir_at(int dir, const std::string& name);
// openat2 with RESOLVE_* flags (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS, ...).
Result<UniqueFd> open_resolved(int dir, const std::string& path, int flags, uint64_t resolve, mode_t mode = 0);

// fstatat; `follow` false adds AT_SYMLINK_NOFOLLOW.
Result<struct stat> stat_at(int dir, const std::string& path, bool follow);
Result<struct stat> stat_fd(int fd);
// statx of `mask` fields, never following a final link.
Result<struct statx> statx_at(int dir, const std::string& path, unsigned mask);

// statx of a held descriptor (AT_EMPTY_PATH); works on O_PATH descriptors.
Result<struct statx> statx_fd(int fd, unsigned mask);
// The path the kernel reports for a held descriptor (readlink of
// /proc/self/fd/N): " (deleted)" is appended when its entry was removed.
Result<std::string> fd_path(int fd);
// Opens the object a descriptor holds afresh (through /proc/self/fd/N), for
// example to read a file first held with O_PATH.
Result<UniqueFd> reopen_fd(int fd, int flags);
// Gives a held file a name in `dir` (linkat of /proc/self/fd/N): used to
// publish an O_TMPFILE file whole. Never replaces anything (EEXIST), and a
// dangling link in the way is not followed.
Status link_fd_at(int fd, int dir, const std::string& name);
// True when the descriptor's file system is a network one (NFS, SMB, AFS, ...).
Result<bool> on_network_filesystem(int fd);
// fsync of a held descriptor.
Status sync_fd(int fd);

Status mkdir_at(int dir, const std::string& name, mode_t mode);
// unlinkat; `folder` adds AT_REMOVEDIR.
Status unlink_at(int dir, const std::string& name, bool folder);
// renameat2 with RENAME_NOREPLACE: fails with EEXIST instead of replacing.
Status rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);
// renameat2 with RENAME_EXCHANGE: both names must exist; they swap at once.
Status rename_exchange(int from_dir, const std::string& from, int to_dir, const std::string& to);
// Plain renameat (replaces the target).
Status rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
Status link_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
Status fchmod_fd(int fd, mode_t mode);

// Removes `name` below `dir` with everything inside it, never following a
// link (a link is removed, not its target). A missing `name` is no failure.
Status remove_tree_at(int dir, const std::string& name);

// Copies the rest of `from` into `to` with copy_file_range, falling back to
// read and write where the kernel cannot (another file system type).
Status copy_contents(int from, int to);

// One entry of a folder as getdents64 reports it ("." and ".." left out).
struct DirEntry {
  std::string_view name;  // valid until the next call of next()
  unsigned char type;     // DT_REG, DT_DIR, DT_LNK, ... or DT_UNKNOWN
  ino_t inode;
};

// Reads a held folder's entries with getdents64 into its own buffer.
class DirReader {
 public:
  explicit DirReader(int dir_fd) : fd_(dir_fd) {}
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  // True with `out` filled, false at the end; a failed read is the error.
  Result<bool> next(DirEntry& out);

 private:
  int fd_;
  std::vector<char> buffer_ = std::vector<char>(32 * 1024);
  size_t pos_ = 0, end_ = 0;
};

}  // namespace qm::platform
