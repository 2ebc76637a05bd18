#include "platform/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime.h"

namespace qm::platform {
namespace {

int signal_pipe_write = -1;  // written by the handler only
pid_t owner_pid = 0;

void on_quit_signal(int signal) {
  // A child between fork and exec still has this handler: the quit is not ours.
  if (::getpid() != owner_pid) return;
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe means quits are already waiting to be read: nothing is lost.
  ssize_t ignored = ::write(signal_pipe_write, &number, 1);
  (void)ignored;
  errno = saved;
}

std::mutex callback_mutex;  // a leaf
int pending_signal = 0;     // came before any callback was set
std::function<void(int)>& callback() {
  static auto* cb = new std::function<void(int)>;  // never destroyed: the thread outlives statics
  return *cb;
}

void read_signals(int fd) {
  for (;;) {
    unsigned char number = 0;
    ssize_t n = ::read(fd, &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(int)> cb;
    {
      std::lock_guard lock(callback_mutex);
      cb = callback();
      if (!cb) {
        pending_signal = number;
        continue;
      }
    }
    cb(number);
  }
}

}  // namespace

Status catch_quit_signals() {
  static std::once_flag installed;
  Status status;
  std::call_once(installed, [&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      status = fail(Error::from_errno("pipe2"));
      return;
    }
    // The handler must never block; the reader may.
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      status = fail(Error::from_errno("fcntl"));
      return;
    }
    signal_pipe_write = fds[1];
    owner_pid = ::getpid();
    if (auto started = start_detached([fd = fds[0]] { read_signals(fd); }); !started) {
      status = fail("could not start the signal thread: " + started.error().message);
      return;
    }
    struct sigaction action{};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      if (::sigaction(signal, &action, nullptr) != 0) {
        status = fail(Error::from_errno("sigaction"));
        return;
      }
    }
  });
  return status;
}

void on_quit_signals(std::function<void(int signal)> cb) {
  int pending = 0;
  {
    std::lock_guard lock(callback_mutex);
    callback() = cb;
    pending = std::exchange(pending_signal, 0);
  }
  if (pending && cb) cb(pending);
}

const char* quit_signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace qm::platform
