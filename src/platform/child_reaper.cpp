#include "platform/child_reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "platform/proc_info.h"

namespace qm {
namespace {

// A leaf: nothing else is locked while it is held.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;  // never destroyed: the reaper outlives statics
  return *m;
}
// Each registered child.
std::unordered_set<pid_t>& own_children() {
  static auto* children = new std::unordered_set<pid_t>;
  return *children;
}

[[noreturn]] void reaper_loop() {
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    // Sleeps until some child has ended, without taking it.
    siginfo_t info{};
    int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      // No child at all: one adopted later is found by the next round.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    if (reap_adopted_orphans() > 0) {
      pause = std::chrono::milliseconds(50);
      continue;
    }
    // The ended child is its owner's to reap: give the owner time, waiting longer while it keeps it.
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::seconds(1)) pause *= 2;
  }
}

}  // namespace

OwnChildGuard::OwnChildGuard() : lock_(registry_mutex()) {}
OwnChildGuard::~OwnChildGuard() = default;
void OwnChildGuard::keep(pid_t pid) {
  if (pid > 0) own_children().insert(pid);
}

void forget_own_child(pid_t pid) {
  std::lock_guard lock(registry_mutex());
  own_children().erase(pid);
}

bool is_own_child(pid_t pid) {
  std::lock_guard lock(registry_mutex());
  return own_children().count(pid) != 0;
}

bool is_child_subreaper() {
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

namespace {

// Our children (an adopted orphan is a child of one of our threads): a look
// at a few files of ours, where reading every process of the machine costs a
// scan of all of them each time a child ends. Nothing where the kernel keeps
// no such list.
std::optional<std::vector<ProcStat>> own_child_stats() {
  auto pids = list_child_pids(0);
  if (!pids) return std::nullopt;
  std::vector<ProcStat> stats;
  stats.reserve(pids->size());
  for (pid_t pid : *pids)
    if (auto st = read_proc_stat(pid)) stats.push_back(std::move(*st));
  return stats;
}

}  // namespace

size_t reap_adopted_orphans() {
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  size_t reaped = 0;
  auto children = own_child_stats();
  for (const ProcStat& p : children ? std::move(*children) : list_proc_stats()) {
    if (p.ppid != self || !p.ended() || p.session == own_session) continue;
    std::lock_guard lock(registry_mutex());
    if (own_children().count(p.pid)) continue;
    int status = 0;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) ++reaped;
  }
  return reaped;
}

Status become_child_subreaper() {
  static std::once_flag once;
  Status status;
  std::call_once(once, [&] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      status = fail(Error::from_errno("prctl(PR_SET_CHILD_SUBREAPER)"));
      return;
    }
    if (auto started = start_detached(reaper_loop); !started)
      status = fail("could not start the reaper thread: " + started.error().message);
  });
  return status;
}

}  // namespace qm
