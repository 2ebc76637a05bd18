#pragma once
// Files that must not change under us between a check and their use: read with
// a size cap, copied into a folder only we can enter, created exclusively.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// The file opened for reading (links followed). The error's message is the
// system's own text ("No such file or directory").
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// The file opened for reading without ever waiting: opened non-blocking, so a
// FIFO or device put in its place cannot hold the caller, and refused unless
// it is a regular file (links followed): errno_value EINVAL, message "not a
// regular file" (a folder: EISDIR). Other errors carry the system's own text.
Result<UniqueFd> open_regular_for_reading(const std::filesystem::path& path);

// Makes sure a file only we can read exists at `path`: created empty with
// `mode` when missing, narrowed to `mode` when it is ours and open to more.
// Refused when it is not a regular file or belongs to someone else.
Status ensure_private_file(const std::filesystem::path& path, unsigned mode = 0600);


// A regular file opened for reading, a link in its last component refused
// (ELOOP) as is anything but a regular file ("Not a regular file"). Opening
// never blocks, not even on a FIFO. The error's message is the system's own text.
Result<UniqueFd> open_regular_no_follow(const std::filesystem::path& path);

// A regular file opened for appending (and, where the mode allows, reading
// from its start), created with `new_mode` when missing; a link in its last
// component or anything but a regular file is refused as above.
Result<UniqueFd> open_regular_for_append(const std::filesystem::path& path, unsigned new_mode = 0644);
// The same for `name` inside a held folder.
Result<UniqueFd> open_regular_for_append_at(int dir, const std::string& name, unsigned new_mode = 0644);

// Reads from the current position until the end or `max` bytes. A read error
// after some bytes answers those bytes; one before any byte is the failure.
Result<std::string> read_up_to(int fd, size_t max);

// A new folder with mode 0700 and a unique name "<prefix>XXXXXX" inside `parent`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

// Creates exactly this folder with mode 0700; fails when anything is there already.
Status create_private_dir(const std::filesystem::path& path);

// Creates `path` exclusively (fails when anything, a link included, is there),
// writes the bytes with the given mode and syncs them to disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace qm::platform
