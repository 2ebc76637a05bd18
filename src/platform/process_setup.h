#pragma once
// Process-wide settings made once at start-up, before other threads exist.
#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace qm::platform {

// Writes to closed sockets and pipes fail with EPIPE instead of ending the program.
void ignore_sigpipe();

// Sets an environment variable of this process (start-up only: not thread-safe).
Status set_env_var(const std::string& name, const std::string& value);

// Runs the work on a new thread with the given stack size and waits for it.
Status run_with_stack_size(size_t stack_bytes, const std::function<void()>& work);

}  // namespace qm::platform
