#pragma once
// Faults: a violated invariant, a failure the code treats as impossible, or an
// explicit abort of an operation. Ordinary failures are values (result.h);
// a fault is what is left when no caller could do anything sensible.
//
// fault(message) runs the process-wide fault hook on the faulting thread and
// then ends only that thread's task, by unwinding it with a TaskFault. The
// task roots catch it: the blocking pool and the runtime's workers answer
// "background task failed: task N panicked with message \"...\"" as for any
// exception, the command dispatch answers the command that way, and the
// program keeps running.
//
// A stray exception that reaches std::terminate also reaches the hook (once
// installed with install_terminate_handler); the process then aborts, so the
// signal's default action still leaves a core. A TaskFault that escapes a
// thread which is not a task root has already been reported and only aborts.
//
// The hook may run on several threads at once. A fault raised while the same
// thread is inside the hook aborts at once instead of recursing.
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

namespace qm {

struct FaultInfo {
  std::string message;        // "unknown panic" when the payload was not text
  std::string file;           // the source file, empty when unknown
  uint32_t line = 0;          // 0 when unknown
  std::vector<void*> frames;  // return addresses of the faulting thread, innermost first
  bool process_ends = false;  // the hook runs on the way to abort (std::terminate)
};

// "<file>:<line>" (no column), or empty when the file is unknown.
std::string fault_location(const FaultInfo& info);

// Replaces the process-wide hook; an empty hook restores the default report,
// a "[fault] " line on standard error.
using FaultHook = std::function<void(const FaultInfo&)>;
void set_fault_hook(FaultHook hook);

// Runs the hook for a fault found by a task root (a stray exception it caught).
void report_fault(FaultInfo info);

// Raises a fault: runs the hook here, then throws TaskFault.
[[noreturn]] void fault(std::string message, std::source_location where = std::source_location::current());

// The unwinding of a task that faulted. The hook has run already; what() is
// the fault's message, so the task roots word it like any other exception.
class TaskFault : public std::exception {
 public:
  explicit TaskFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The calling thread's return addresses, innermost first, without the `skip`
// innermost frames (the capturing function itself is never included).
std::vector<void*> capture_frames(int skip = 0);

// Makes std::terminate report through the hook, then abort.
void install_terminate_handler();

// The words a thrown value carries: what() of an exception, a thrown string;
// "unknown panic" for anything else, for no exception and for a null text.
std::string describe_exception(std::exception_ptr e);

}  // namespace qm
