#include "platform/open_external.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qm::platform {
namespace {
constexpr const char* kOpener = "xdg-open";

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Status exit_status_to_result(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(std::string(kOpener) + " exited with status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return fail(std::string(kOpener) + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return fail(std::string(kOpener) + " ended abnormally");
}
}  // namespace

Status open_with_default_program(const std::string& target, OpenFinished finished) {
  SpawnSetup setup;
  // The child starts with an empty signal mask and default dispositions (we
  // ignore SIGPIPE ourselves), in a session of its own so that a browser it
  // starts is not tied to our terminal.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::string program = kOpener;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, kOpener, &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) {
    Error e(std::string(kOpener) + ": " + std::strerror(rc));
    e.call = "posix_spawnp";
    e.errno_value = rc;
    return fail(std::move(e));
  }
  try {
    std::thread([pid, finished = std::move(finished)] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      Status result = r < 0 ? Status(fail(Error::from_errno("waitpid"))) : exit_status_to_result(status);
      if (finished) finished(std::move(result));
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until we exit; the open itself went ahead.
  }
  return {};
}

}  // namespace qm::platform
