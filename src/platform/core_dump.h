#pragma once
// A memory dump of the own process: an ELF core written by gdb's gcore.
//
// gcore runs as our child, and a child may not trace its parent where the
// kernel restricts tracing to ancestors (Yama), so it is allowed by
// prctl(PR_SET_PTRACER, <its pid>) (which covers the gdb it starts) and the
// permission is withdrawn afterwards. The file is created first, exclusively
// and with mode 0600, so the dump (which holds every secret in memory) is
// never readable by others, not even while it is written; gcore writes into it.
#include <chrono>
#include <string>

namespace qm::platform {

struct CoreDumpRequest {
  int dir_fd = -1;          // the held folder the dump goes into
  std::string folder;       // its path (gcore runs there)
  std::string name;         // the dump's file name in it
  std::chrono::seconds limit{60};
};

// True when the dump was written under `name`. Missing gcore, a refused
// attach, a time-out or any other failure leave no file and answer false.
bool write_core_dump(const CoreDumpRequest& request);

}  // namespace qm::platform
