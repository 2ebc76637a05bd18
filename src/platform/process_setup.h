#pragma once
// Process-wide settings made once at start-up, before other threads exist.
#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace qm::platform {

// Writes to closed sockets and pipes fail with EPIPE instead of ending the program.
void ignore_sigpipe();

// Memory freed goes back to the system. The allocator otherwise raises its
// thresholds for good after a large block is freed (a terminal's replay
// history is one), and from then on each thread's arena keeps up to twice that
// at its top: with a reader thread per terminal, megabytes that never return.
// The thread arenas are two per core, since the free space at their tops stays.
void keep_freed_memory_returnable();

// Sets an environment variable of this process (start-up only: not thread-safe).
Status set_env_var(const std::string& name, const std::string& value);

// Ends the process at once with `code`, from any thread: no stream is flushed
// and no destructor runs. A flush would take every stdio stream's lock, and a
// thread blocked inside stdio (a line reader on standard input, a writer on a
// full pipe) holds one for as long as it blocks. What the program writes is
// written out as it goes (lines flushed one by one); the log's queued lines
// are written first, as flush_log() writes them.
[[noreturn]] void end_process_now(int code);

// Runs the work on a new thread with the given stack size and waits for it.
Status run_with_stack_size(size_t stack_bytes, const std::function<void()>& work);

}  // namespace qm::platform
