#include "core/fault.h"

#include <execinfo.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "core/log.h"

namespace qm {
namespace {
std::mutex hook_mutex;  // a leaf: held only to copy or swap the hook
FaultHook& hook_slot() {
  // Never destroyed: a fault may come while static destructors run.
  static auto* hook = new FaultHook();
  return *hook;
}

thread_local int hook_depth = 0;

void default_report(const FaultInfo& info) {
  std::string where = fault_location(info);
  log_line("fault", info.message + (where.empty() ? "" : " at " + where));
}

bool is_task_fault(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const TaskFault&) {
    return true;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void abort_with_default_action() {
  // The hook has reported; the abort signal must not be reported a second time.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void terminate_handler() {
  std::exception_ptr e = std::current_exception();
  if (!is_task_fault(e)) {
    FaultInfo info;
    info.message = e ? describe_exception(e) : "std::terminate called without an active exception";
    info.frames = capture_frames(1);
    info.process_ends = true;
    report_fault(std::move(info));
  }
  abort_with_default_action();
}
}  // namespace

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "unknown panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

std::string fault_location(const FaultInfo& info) {
  if (info.file.empty()) return {};
  return info.file + ":" + std::to_string(info.line);
}

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

void report_fault(FaultInfo info) {
  if (hook_depth > 0) {
    log_line("fault", "fault inside the fault hook: " + info.message);
    abort_with_default_action();
  }
  FaultHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = hook_slot();
  }
  ++hook_depth;
  try {
    if (hook) hook(info);
    else default_report(info);
  } catch (...) {
    // A hook that throws has still reported what it could.
  }
  --hook_depth;
}

[[gnu::noinline]] void fault(std::string message, std::source_location where) {
  FaultInfo info;
  info.message = message;
  info.file = where.file_name();
  info.line = where.line();
  info.frames = capture_frames(1);
  report_fault(std::move(info));
  throw TaskFault(std::move(message));
}

[[gnu::noinline]] std::vector<void*> capture_frames(int skip) {
  void* buffer[128];
  int n = ::backtrace(buffer, 128);
  int first = 1 + (skip > 0 ? skip : 0);  // never this function
  if (first >= n) return {};
  return std::vector<void*>(buffer + first, buffer + n);
}

void install_terminate_handler() {
  // backtrace loads its unwinder on first use; do that now, not inside a fault.
  void* warm[4];
  (void)::backtrace(warm, 4);
  std::set_terminate(terminate_handler);
}

}  // namespace qm
