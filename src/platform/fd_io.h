#pragma once
// Whole reads and writes on a descriptor, retried across EINTR and short
// transfers. Errors carry the call and errno; their message is the system's text.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::platform {

// Writes every byte (a blocking descriptor; EAGAIN is an error).
Status write_all(int fd, std::string_view bytes);

// Writes every byte unless `stop_fd` becomes readable first, which fails with
// "stopped". The descriptor is switched to non-blocking mode.
Status write_all_until(int fd, std::string_view bytes, int stop_fd);

// Up to `len` bytes; 0 at end of input.
Result<size_t> read_some(int fd, void* buf, size_t len);

struct CappedRead {
  std::string bytes;
  bool over_cap = false;  // the input holds more than `cap` bytes; `bytes` is then incomplete
};
// Reads to the end, but never more than cap + 1 bytes.
Result<CappedRead> read_capped(int fd, size_t cap);

}  // namespace qm::platform
