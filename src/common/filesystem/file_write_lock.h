#pragma once
// FILE_WRITE_LOCK: held by every text save of the file tree and by the
// document save, so two saves never write at the same time. It guards no
// data. Lock order: taken before the file index's own locks.
#include <mutex>

namespace qm::files {

std::mutex& file_write_lock();

}  // namespace qm::files
