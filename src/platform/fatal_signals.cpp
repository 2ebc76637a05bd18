#include "platform/fatal_signals.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qm::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Prepared outside the handler; the handler only reads them.
char banner_head[256];
size_t banner_head_len = 0;
char banner_tail[256];
size_t banner_tail_len = 0;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "fatal signal";
  }
}

// Standard error may be a full pipe that nobody reads: the report waits a
// moment for room, then gives up so that the process still dies.
constexpr int kStderrWaitMs = 500;
bool stderr_stuck = false;

void put(const char* s, size_t n) {
  while (n > 0 && !stderr_stuck) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    int ready = ::poll(&p, 1, kStderrWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
      stderr_stuck = true;
      return;
    }
    // A pipe that reports room takes PIPE_BUF bytes without blocking.
    ssize_t w = ::write(STDERR_FILENO, s, n < PIPE_BUF ? n : PIPE_BUF);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(const char* s) { put(s, std::strlen(s)); }

// The frames' lines go through a memory file, so that writing them waits no
// longer than put does.
int frames_fd = -1;

void put_frames(void* const* frames, int count) {
  if (frames_fd < 0 || ::ftruncate(frames_fd, 0) != 0 || ::lseek(frames_fd, 0, SEEK_SET) != 0) return;
  ::backtrace_symbols_fd(frames, count, frames_fd);
  char chunk[512];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(frames_fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    put(chunk, static_cast<size_t>(got));
    at += got;
  }
}

// ---- alternate signal stacks ----

// Room for the handler's unwinding and writing, above a guard page.
constexpr size_t kAltStackBytes = 128 * 1024;

struct AltStack {
  void* base = nullptr;
  size_t size = 0;
};

size_t alt_stack_page_bytes() {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

AltStack give_alternate_stack() {
  const size_t guard = alt_stack_page_bytes();
  const size_t size = kAltStackBytes + guard;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return {};
  (void)::mprotect(base, guard, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + guard;
  ss.ss_size = kAltStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, size);
    return {};
  }
  return {base, size};
}

void take_alternate_stack(const AltStack& alt) {
  if (!alt.base) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  (void)::sigaltstack(&off, nullptr);
  ::munmap(alt.base, alt.size);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn real_create() {
  static std::atomic<CreateFn> real{nullptr};
  CreateFn fn = real.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    real.store(fn, std::memory_order_release);
  }
  return fn;
}

struct ThreadBoot {
  void* (*start)(void*);
  void* arg;
};

// Runs first on every new thread: the stack is given before the thread's own
// code runs and taken back however the thread ends (unwinding included).
void* boot_thread(void* raw) {
  ThreadBoot boot = *static_cast<ThreadBoot*>(raw);
  std::free(raw);
  struct Held {
    AltStack alt = give_alternate_stack();
    ~Held() { take_alternate_stack(alt); }
  } held;
  return boot.start(boot.arg);
}

// ---- the reporter ----

struct SignalRecord {
  int sig = 0;
  int count = 0;
  void* frames[kMaxFrames];
};

std::atomic<FatalSignalReport> reporter_fn{nullptr};
int report_pipe[2] = {-1, -1};  // faulting thread -> reporter
int done_pipe[2] = {-1, -1};    // reporter -> faulting thread: 'R' handed on, 'D' done
std::atomic<pid_t> reporter_tid{0};
std::atomic<pid_t> reporting_tid{0};  // the thread whose signal is being reported

constexpr int kHandOnMs = 15000;

void write_done(char c) {
  while (::write(done_pipe[1], &c, 1) < 0 && errno == EINTR) {
  }
}

void reached_page() { write_done('R'); }

void* reporter_loop(void*) {
  reporter_tid.store(::gettid());
  for (;;) {
    SignalRecord r;
    char* at = reinterpret_cast<char*>(&r);
    size_t got = 0;
    while (got < sizeof r) {
      ssize_t n = ::read(report_pipe[0], at + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      got += static_cast<size_t>(n);
    }
    FatalSignal signal;
    signal.message = std::string("fatal signal ") + signal_name(r.sig);
    signal.frames.assign(r.frames, r.frames + (r.count > 0 && r.count <= kMaxFrames ? r.count : 0));
    if (auto fn = reporter_fn.load()) fn(signal, reached_page);
    write_done('D');
  }
}

// Waits up to `ms` (forever when negative) for `want` from the reporter.
bool wait_done(char want, int ms) {
  for (;;) {
    pollfd p{done_pipe[0], POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char c = 0;
    ssize_t n = ::read(done_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == want || c == 'D') return true;
  }
}

void die_by(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Delivered when the handler returns (the signal is blocked meanwhile); a
  // hardware fault would also simply recur on return.
  ::raise(sig);
}

void handler(int sig, siginfo_t*, void*) {
  const pid_t me = ::gettid();
  pid_t first = 0;
  if (!reporting_tid.compare_exchange_strong(first, me)) {
    // A fault while reporting, here or on the reporter, ends the process now;
    // another thread's fault waits for the first report, which ends it.
    if (first == me || me == reporter_tid.load()) return die_by(sig);
    for (;;) ::pause();
  }
  put(banner_head, banner_head_len);
  put("Message: fatal signal ");
  put(signal_name(sig));
  put("\nLocation: unknown\nStacktrace:\n");
  SignalRecord r;
  r.sig = sig;
  r.count = ::backtrace(r.frames, kMaxFrames);
  put_frames(r.frames, r.count);
  put(banner_tail, banner_tail_len);

  if (reporter_fn.load() && reporter_tid.load() != 0 && me != reporter_tid.load()) {
    ssize_t w;
    do {
      w = ::write(report_pipe[1], &r, sizeof r);
    } while (w < 0 && errno == EINTR);
    if (w == static_cast<ssize_t>(sizeof r) && wait_done('R', kHandOnMs)) (void)wait_done('D', -1);
  }
  die_by(sig);
}

void copy_text(char* to, size_t cap, size_t& len, const std::string& text) {
  len = text.size() < cap ? text.size() : cap;
  std::memcpy(to, text.data(), len);
}

void start_reporter() {
  static bool started = false;
  if (started) return;
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(done_pipe, O_CLOEXEC) != 0) return;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (::pthread_create(&thread, &attr, reporter_loop, nullptr) == 0) started = true;
  ::pthread_attr_destroy(&attr);
}
}  // namespace

bool thread_has_alternate_stack() {
  stack_t now{};
  if (::sigaltstack(nullptr, &now) != 0) return false;
  return (now.ss_flags & SS_DISABLE) == 0;
}

void install_fatal_signal_handlers(const std::string& title, const std::string& closing, FatalSignalReport report) {
  copy_text(banner_head, sizeof banner_head, banner_head_len, "\n═══ " + title + " ═══\n");
  copy_text(banner_tail, sizeof banner_tail, banner_tail_len, closing + "\n");
  if (frames_fd < 0) frames_fd = ::memfd_create("fatal-frames", MFD_CLOEXEC);
  // backtrace loads its unwinder on first use, which may allocate: do it here.
  void* warm[4];
  (void)::backtrace(warm, 4);

  if (!thread_has_alternate_stack()) (void)give_alternate_stack();  // kept for the thread's life
  reporter_fn.store(report);
  if (report) start_reporter();
  struct sigaction sa{};
  sa.sa_sigaction = handler;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace qm::platform

// Every thread creation in the process comes through here (the executable's
// definition comes before the C library's), so each new thread gets its
// alternate signal stack before its own code runs.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  auto real = qm::platform::real_create();
  if (!real) return EAGAIN;
  auto* boot = static_cast<qm::platform::ThreadBoot*>(std::malloc(sizeof(qm::platform::ThreadBoot)));
  if (!boot) return real(thread, attr, start, arg);
  *boot = {start, arg};
  int rc = real(thread, attr, qm::platform::boot_thread, boot);
  if (rc != 0) std::free(boot);
  return rc;
}
