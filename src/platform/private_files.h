#pragma once
// Files that must not change under us between a check and their use: read with
// a size cap, copied into a folder only we can enter, created exclusively.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// The file opened for reading (links followed). The error's message is the
// system's own text ("No such file or directory").
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

struct CappedRead {
  std::string bytes;
  bool over_cap = false;  // the file holds more than `cap` bytes; `bytes` is then incomplete
};
// Reads the whole file, but never more than cap + 1 bytes. The error's message
// is the system's own text.
Result<CappedRead> read_capped(int fd, size_t cap);

// A regular file opened for reading, a link in its last component refused
// (ELOOP) as is anything but a regular file ("Not a regular file"). Opening
// never blocks, not even on a FIFO. The error's message is the system's own text.
Result<UniqueFd> open_regular_no_follow(const std::filesystem::path& path);

// A regular file opened for appending (and, where the mode allows, reading
// from its start), created with `new_mode` when missing; a link in its last
// component or anything but a regular file is refused as above.
Result<UniqueFd> open_regular_for_append(const std::filesystem::path& path, unsigned new_mode = 0644);

// Reads from the current position until the end or `max` bytes. A read error
// after some bytes answers those bytes; one before any byte is the failure.
Result<std::string> read_up_to(int fd, size_t max);

// Writes every byte (retrying short writes). The error's message is the system's own text.
Status write_all(int fd, std::string_view bytes);

// A new folder with mode 0700 and a unique name "<prefix>XXXXXX" inside `parent`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

// Creates `path` exclusively (fails when anything, a link included, is there),
// writes the bytes with the given mode and syncs them to disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace qm::platform
