#include "platform/process_setup.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.h"

namespace qm::platform {

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void keep_freed_memory_returnable() {
  // Set explicitly (at the allocator's own starting values), they stay put.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // A trim cannot give back the free space at the top of a thread arena: with
  // eight arenas per core, hundreds of terminal threads leave that in a
  // hundred of them. Two per core still keep threads apart.
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(cores, 1L)));
}

Status set_env_var(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(Error::from_errno("setenv " + name));
  return {};
}

void end_process_now(int code) {
  (void)flush_log();  // bounded: a standard error nobody reads holds it up a second at most
  ::_exit(code);
}

Status run_with_stack_size(size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::from_syscall("pthread_create", rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace qm::platform
