#pragma once
// The one reader for files that someone else can also change or replace: an
// agent's settings, a store of ours in the user's data folder, a package
// manifest. Opening never waits (a FIFO or a device put in a file's place
// cannot hold the caller), only a regular file is read (checked on the opened
// descriptor), and never more than a stated number of bytes.
//
// Failures: a file that cannot be opened keeps the call's errno
// (ENOENT, EACCES, ...). Anything that is no regular file, a link where links
// are not followed, or a file over the cap fails with a sentence naming the
// path and errno_value 0, so callers that show "<strerror> (os error N)" for
// system errors show the sentence instead.
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/atomic_file.h"
#include "core/result.h"

namespace qm::platform {

// Larger than any settings or store file the program reads.
inline constexpr size_t kOutsideFileCap = size_t{64} << 20;

struct OutsideReadOptions {
  size_t max_bytes = kOutsideFileCap;
  // False for files only the program writes: a link in the last component is
  // refused instead of followed.
  bool follow_links = true;
};

Result<std::string> read_outside_file(const std::filesystem::path& path, const OutsideReadOptions& options = {});

}  // namespace qm::platform
