/*
 * Multiplies the resident page count by the system's page size, so 2,500 pages of 4,096 bytes give
 * 10,240,000; failing to get either number is an error.
 */
#include "platform/memory_info.h"

#include <unistd.h>

#include <fstream>

namespace qm::platform {

Result<uint64_t> own_resident_bytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (!(in >> size_pages >> resident_pages)) return fail("could not read /proc/self/statm");
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return fail(Error::from_errno("sysconf"));
  return resident_pages * static_cast<uint64_t>(page);
}

}  // namespace qm::platform
