#pragma once
// The program is a child subreaper (PR_SET_CHILD_SUBREAPER): a process that a
// child of ours leaves behind (one started without a job keeper, which
// forked, called setsid and forked again) comes back to us instead of going to
// init, so a job can still end it. Such adopted orphans are reaped here once
// they end, so none lingers as a zombie.
//
// Other parts of the program wait for their own children by number
// (waitpid(pid)), and the reaper must never take one of those. Each is created
// inside an OwnChildGuard, which registers it before anyone could see it end,
// and stays registered until its owner has reaped it (forget_own_child). The
// reaper only takes a zombie child that is not registered and lies in another
// session than ours: every child we start leads a session of its own, so
// whatever came back to us left our session, while children that libraries
// start themselves (the web view's processes) stay in it and are theirs to reap.
#include <sys/types.h>

#include <cstddef>
#include <mutex>

#include "core/result.h"

namespace qm {

// Makes the process a child subreaper and starts the reaping thread. Later
// calls do nothing.
Status become_child_subreaper();

// Held around the creation of a child that its creator reaps by number; the
// reaper waits for it, so the child is registered before the reaper can look.
class OwnChildGuard {
 public:
  OwnChildGuard();
  ~OwnChildGuard();
  OwnChildGuard(const OwnChildGuard&) = delete;
  OwnChildGuard& operator=(const OwnChildGuard&) = delete;
  void keep(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

// After the owner has reaped `pid` (or learnt it is not its child any more).
void forget_own_child(pid_t pid);

// Whether `pid` is a child that its creator reaps by number (registered and
// not yet forgotten), as opposed to an orphan that came back to us.
bool is_own_child(pid_t pid);

// Whether orphans of our descendants come back to us (become_child_subreaper).
bool is_child_subreaper();

// Reaps every ended adopted orphan now; answers how many. The reaping thread
// calls it; tests may too.
size_t reap_adopted_orphans();

}  // namespace qm
