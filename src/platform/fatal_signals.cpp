#include "platform/fatal_signals.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace qm::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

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

void put(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(const char* s) { put(s, std::strlen(s)); }

void handler(int sig, siginfo_t*, void*) {
  put(banner_head, banner_head_len);
  put("Message: fatal signal ");
  put(signal_name(sig));
  put("\nLocation: unknown\nStacktrace:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  put(banner_tail, banner_tail_len);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Delivered when the handler returns (the signal is blocked meanwhile); a
  // hardware fault would also simply recur on return.
  ::raise(sig);
}

void copy_text(char* to, size_t cap, size_t& len, const std::string& text) {
  len = text.size() < cap ? text.size() : cap;
  std::memcpy(to, text.data(), len);
}
}  // namespace

void install_fatal_signal_handlers(const std::string& title, const std::string& closing) {
  copy_text(banner_head, sizeof banner_head, banner_head_len, "\n═══ " + title + " ═══\n");
  copy_text(banner_tail, sizeof banner_tail, banner_tail_len, closing + "\n");
  // backtrace loads its unwinder on first use, which may allocate: do it here.
  void* warm[4];
  (void)::backtrace(warm, 4);

  static bool stack_set = false;
  if (!stack_set) {
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    if (::sigaltstack(&ss, nullptr) == 0) stack_set = true;
  }
  struct sigaction sa{};
  sa.sa_sigaction = handler;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace qm::platform
