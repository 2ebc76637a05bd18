#pragma once
#include <cstdint>

#include "core/result.h"

namespace qm::platform {

// Resident memory of this process in bytes: the second field of
// /proc/self/statm (pages) times the page size.
Result<uint64_t> own_resident_bytes();

}  // namespace qm::platform
