/*
 * Starts a program through two forks and learns the outcome over a close-on-exec pipe. The middle
 * process opens a session and exits, and the grandchild writes its pid and executes the program.
 * The parent reaps the middle process, then reads the pid and, if the exec failed, an errno.
 */
#include "platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "platform/child_reaper.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qm::platform {

Result<DetachedStart> spawn_detached(const std::filesystem::path& program, bool null_stdio) {
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::from_errno("pipe2"));
  UniqueFd read_end(report[0]);
  UniqueFd write_end(report[1]);
  UniqueFd null_fd;
  if (null_stdio) {
    null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return fail(Error::from_errno("open /dev/null"));
  }
  int null_raw = null_fd.get();

  // Optional so that it can be released early: forget_own_child locks the same mutex and would
  // deadlock while the guard is held.
  std::optional<OwnChildGuard> guard;
  guard.emplace();
  pid_t middle = ::fork();
  if (middle < 0) return fail(Error::from_errno("fork"));
  if (middle == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      pid_t none = 0;
      (void)!::write(report[1], &none, sizeof none);
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    // Its pid goes first; the pipe then closes on its successful exec.
    pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    // The signal mask and ignored signals survive exec, so both are reset for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (null_raw >= 0) {
      ::dup2(null_raw, 0);
      ::dup2(null_raw, 1);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv, environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  guard->keep(middle);
  guard.reset();
  // While our own write end is open, the reads below would never reach end of file.
  write_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  forget_own_child(middle);
  // The program sends its pid; the pipe closes on a successful exec, a
  // failure sends its errno after it.
  auto read_full = [&](void* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(read_end.get(), static_cast<char*>(into) + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got == size;
  };
  DetachedStart started;
  bool have_pid = read_full(&started.pid, sizeof started.pid);
  // The middle process called setsid, so its pid is the session's id.
  started.session = middle;
  int err = 0;
  // A pid followed by end of file is success: the second read gets 0 bytes and answers false. A
  // complete errno means that a fork or the exec failed.
  if (read_full(&err, sizeof err) || !have_pid || started.pid <= 0) {
    if (err == 0) err = ECHILD;
    return fail(Error::from_os_text(err));
  }
  return started;
}

}  // namespace qm::platform
