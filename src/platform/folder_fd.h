#pragma once
// File calls on held folder descriptors: once a folder is open, nothing done
// through it can be redirected by a link put in place of a name on its path.
// Every descriptor is O_CLOEXEC; errors keep the call's name and errno.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"
#include "platform/fd_io.h"

namespace qm::platform {

// Opens a folder by path (links on the path are followed).
Result<UniqueFd> open_folder(const std::filesystem::path& path);

// mkdirat with the mode; a name that already exists is no failure.
Status make_folder_at(int dir_fd, const std::string& name, unsigned mode);

// Opens a folder below a held one with O_DIRECTORY|O_NOFOLLOW: a link or a
// non-folder in its place fails (ELOOP / ENOTDIR).
Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name);

struct EntryInfo {
  bool is_link = false;
  bool is_folder = false;
  bool is_regular = false;
  int64_t modified_secs = 0;  // last modification, whole seconds since 1970
  unsigned mode = 0;          // permission bits
  uint64_t size = 0;
};
// fstatat with AT_SYMLINK_NOFOLLOW: describes a link itself, never its target.
Result<EntryInfo> entry_info_at(int dir_fd, const std::string& name);
Result<EntryInfo> entry_info(int fd);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW for writing: anything
// already there, a link included, fails with EEXIST.
Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, unsigned mode);

Status sync_file(int fd);
Status set_file_mode(int fd, unsigned mode);

// The names in a folder (not "." or ".."), in no particular order.
Result<std::vector<std::string>> list_folder(int dir_fd);

Status remove_file_at(int dir_fd, const std::string& name);
Status rename_at(int dir_fd, const std::string& from, const std::string& to);

}  // namespace qm::platform
