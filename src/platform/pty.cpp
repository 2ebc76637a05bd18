#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "platform/child_reaper.h"
#include "platform/proc_info.h"

extern char** environ;

namespace qm {

struct PtyHangup {
  UniqueFd event;  // eventfd, readable once raised
  std::atomic<bool> raised{false};
};

namespace {

// Waits until `fd` is ready for `events` or the hang-up is raised. Returns
// false on hang-up, and for a write also once the child side has closed.
Result<bool> wait_ready(int fd, short events, PtyHangup& hangup) {
  for (;;) {
    if (hangup.raised.load(std::memory_order_relaxed)) return false;
    pollfd fds[2] = {{fd, events, 0}, {hangup.event.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("poll"));
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
      // Hung up without room to write: nobody holds the child side any more, so
      // the input can never be taken, and retrying would only spin.
      if ((events & POLLOUT) && !(fds[0].revents & POLLOUT)) return false;
      return true;
    }
  }
}

Status set_window_size(int fd, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return fail(Error::from_errno("ioctl(TIOCSWINSZ)"));
  return {};
}

// What the child reports through the exec pipe when it cannot run the program.
struct ChildFailure {
  int stage;  // see the k*Stage values
  int err;
};
constexpr int kSetupStage = 1;
constexpr int kChdirStage = 2;
constexpr int kExecStage = 3;

[[noreturn]] void child_fail(int report, int stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = ::write(report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child, which shares our memory until its exec (the parent waits
// meanwhile): only async-signal-safe calls, and nothing written but its own stack.
[[noreturn]] void run_child(int slave, int report, const char* path, char* const* argv, char* const* envp,
                            const char* cwd) {
  // Keep both descriptors clear of 0-2 before stdio is replaced.
  int rep = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (rep < 0) ::_exit(127);
  report = rep;
  int tty = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
  if (tty < 0) child_fail(report, kSetupStage);

  if (::setsid() < 0) child_fail(report, kSetupStage);
  if (::ioctl(tty, TIOCSCTTY, 0) < 0) child_fail(report, kSetupStage);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(tty, target) < 0) child_fail(report, kSetupStage);
  }

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP and reserved ones just fail
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (cwd && ::chdir(cwd) < 0) child_fail(report, kChdirStage);

  // Everything but 0-2 goes; the report pipe is close-on-exec, so it stays
  // open until the exec succeeds and tells the parent by closing.
  bool closed = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u) == 0 &&
                ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) == 0;
  if (!closed) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) ::close(fd);
    }
  }

  ::execve(path, argv, envp);
  child_fail(report, kExecStage);
}

// What the child is started with: all of it prepared before the clone.
struct ChildStart {
  int slave;
  int report;
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
};

int child_entry(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  run_child(start->slave, start->report, start->path, start->argv, start->envp, start->cwd);
}

// The child's own stack while it shares our memory, until its exec.
constexpr size_t kChildStackSize = 64 * 1024;

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---- PtyChild ----

Result<std::optional<ExitStatus>> PtyChild::try_wait() { return child_.try_wait(); }
Result<ExitStatus> PtyChild::wait() { return child_.wait(); }
Status PtyChild::kill(int grace_ms) { return child_.kill(std::chrono::milliseconds(grace_ms), SIGHUP); }

// ---- PtyReader / PtyWriter ----

Result<size_t> PtyReader::read(void* buf, size_t buf_len) {
  for (;;) {
    if (hangup_->raised.load(std::memory_order_relaxed)) return size_t{0};
    ssize_t n = ::read(fd_.get(), buf, buf_len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return size_t{0};  // every holder of the child side has closed it
    if (errno != EAGAIN) return fail(Error::from_errno("read"));
    if (!TRY(wait_ready(fd_.get(), POLLIN, *hangup_))) return size_t{0};
  }
}

Result<std::optional<size_t>> PtyReader::read_now(void* buf, size_t buf_len) {
  for (;;) {
    if (hangup_->raised.load(std::memory_order_relaxed)) return size_t{0};
    ssize_t n = ::read(fd_.get(), buf, buf_len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return size_t{0};
    if (errno == EAGAIN) return std::nullopt;
    return fail(Error::from_errno("read"));
  }
}

Result<bool> PtyReader::wait_readable() {
  if (hangup_->raised.load(std::memory_order_relaxed)) return false;
  return wait_ready(fd_.get(), POLLIN, *hangup_);
}

Status PtyWriter::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (hangup_->raised.load(std::memory_order_relaxed)) return fail("the terminal is closed");
    ssize_t n = ::write(fd_.get(), p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(Error::from_errno("write"));
    if (!TRY(wait_ready(fd_.get(), POLLOUT, *hangup_))) return fail("the terminal is closed");
  }
  return {};
}

// ---- PtyMaster ----

Result<PtyMaster> PtyMaster::open(PtySize size) {
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno("posix_openpt"));
  if (::grantpt(fd.get()) < 0) return fail(Error::from_errno("grantpt"));
  if (::unlockpt(fd.get()) < 0) return fail(Error::from_errno("unlockpt"));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::from_errno("fcntl"));
  TRY_STATUS(set_window_size(fd.get(), size));
  auto hangup = std::make_shared<PtyHangup>();
  hangup->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!hangup->event) return fail(Error::from_errno("eventfd"));
  return PtyMaster(std::move(fd), std::move(hangup));
}

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    hang_up();
    fd_ = std::move(other.fd_);
    hangup_ = std::move(other.hangup_);
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

PtyMaster::~PtyMaster() { hang_up(); }

void PtyMaster::hang_up() {
  if (!hangup_) return;
  hangup_->raised.store(true);
  uint64_t one = 1;
  ssize_t ignored = ::write(hangup_->event.get(), &one, sizeof one);
  (void)ignored;
  hangup_.reset();
}

Result<PtyChild> PtyMaster::spawn(const PtyCommand& command) {
  // A NUL byte would silently cut a word or variable short in the child.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), has_nul) ||
             (command.cwd && has_nul(*command.cwd));
  for (const auto& [name, value] : command.env.pairs()) nul = nul || has_nul(name) || has_nul(value);
  if (nul) return fail("Could not start " + command.program.substr(0, command.program.find('\0')) +
                       ": a NUL byte in its command line or environment");

  // Everything the child needs is prepared here: after fork it may not allocate.
  std::string search_path;
  if (auto p = command.env.get("PATH")) search_path = *p;
  else if (const char* own = ::getenv("PATH")) search_path = own;
  auto path = find_executable(command.program, search_path);
  if (!path) return fail("Could not start " + command.program + ": no such program on PATH");

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_store;
  env_store.reserve(command.env.pairs().size());
  for (const auto& [name, value] : command.env.pairs()) env_store.push_back(name + "=" + value);
  auto argv = c_strings(argv_store);
  auto envp = c_strings(env_store);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  int slave_fd = ::ioctl(fd_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd < 0) {
    char name[128];
    if (::ptsname_r(fd_.get(), name, sizeof name) != 0) return fail(Error::from_errno("ptsname_r"));
    slave_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd < 0) return fail(Error::from_errno(std::string("open ") + name));
  }
  UniqueFd slave(slave_fd);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return fail(Error::from_errno("pipe2"));
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);

  // The child runs on a stack of its own in our memory, and we wait until it
  // has exec'd or failed: no copy of our page tables is made, however large
  // the program has grown (a fork copies them for every terminal).
  void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(Error::from_errno("mmap"));
  const ChildStart start{slave.get(), report_write.get(), path->c_str(), argv.data(), envp.data(), cwd};

  // No handler of ours may run in the child before it resets the dispositions.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int clone_errno;
  {
    OwnChildGuard guard;
    pid = ::clone(child_entry, static_cast<char*>(stack) + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                  const_cast<ChildStart*>(&start));
    clone_errno = errno;
    guard.keep(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStackSize);
  if (pid < 0) return fail(Error::from_syscall("clone", clone_errno));

  PtyChild child(pid);
  slave.reset();
  report_write.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return child;  // the exec closed the pipe

  (void)child.wait();
  if (n != static_cast<ssize_t>(sizeof failure)) return fail("Could not start " + command.program);
  const std::string reason = os_error_text(failure.err);
  switch (failure.stage) {
    case kChdirStage:
      return fail("Could not start " + command.program + " in " + (cwd ? cwd : "") + ": " + reason);
    case kExecStage:
      return fail("Could not start " + command.program + ": " + reason);
    default:
      return fail("Could not set up the terminal for " + command.program + ": " + reason);
  }
}

Status PtyMaster::resize(PtySize size) { return set_window_size(fd_.get(), size); }

Result<PtySize> PtyMaster::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) < 0) return fail(Error::from_errno("ioctl(TIOCGWINSZ)"));
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

Result<PtyReader> PtyMaster::clone_reader() {
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return fail(Error::from_errno("dup"));
  return PtyReader(std::move(copy), hangup_);
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return fail("cannot take writer more than once");
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return fail(Error::from_errno("dup"));
  writer_taken_ = true;
  return PtyWriter(std::move(copy), hangup_);
}

}  // namespace qm
