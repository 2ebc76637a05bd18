#pragma once
// Starting a program that outlives us: a middle process exits at once, so the
// program is an orphan from its start (adopted by our subreaper side, which
// reaps it, and by init once we end) and is never ended with us; it runs in a session of its own with default signal handling, and
// it gets no descriptor of ours beyond 0-2.
#include <sys/types.h>

#include <filesystem>

#include "core/result.h"

namespace qm::platform {

// The started program: its pid and the session it runs in (which its
// descendants keep unless they leave it).
struct DetachedStart {
  pid_t pid = 0;
  pid_t session = 0;
};

// Starts `program` with no arguments (argv[0] is its path). Answers once the
// program has been executed; a failure to execute it is reported with the
// system's own text ("Permission denied").
// With `null_stdio`, its standard input and output are /dev/null (ours may be
// a protocol it must not read or write).
Result<DetachedStart> spawn_detached(const std::filesystem::path& program, bool null_stdio = false);

}  // namespace qm::platform
