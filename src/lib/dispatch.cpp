/*
 * Runs entries of the application command table and answers through the invoke's responder.
 * dispatch_entry picks the thread by kind: at once on the caller's, or as a task on the global
 * runtime. run_command then reads the arguments and runs the body; a failed Result becomes a
 * rejection, while an exception goes to report_fault.
 */
#include "lib/dispatch.h"

#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "lib/command.h"

namespace qm::lib {
namespace {
std::mutex reporter_mutex;
std::function<void(const std::string&)> fault_reporter;

void report_fault(const std::string& command, std::exception_ptr e) {
  std::string what = "command " + command + " failed: " + describe_exception(e);
  std::function<void(const std::string&)> reporter;
  {
    // The reporter is copied under the lock and called after it is released, so one that calls
    // set_fault_reporter itself does not deadlock.
    std::lock_guard lock(reporter_mutex);
    reporter = fault_reporter;
  }
  if (reporter) reporter(what);
  else log_line("app", what);
}

void answer(fw::Responder& responder, Result<json> result) {
  if (result) responder.resolve(std::move(*result));
  else responder.reject(std::move(result.error().message));
}

// Reads the arguments and runs the body the way the command's kind says.
void run_command(const CommandEntry& entry, CommandContext ctx, const json& page_args, fw::Responder& responder) {
  auto args = read_args(entry, page_args, ctx);
  if (!args) return responder.reject(std::move(args.error().message));
  switch (entry.kind) {
    case CommandKind::Inline:
    case CommandKind::Synchronous:
    case CommandKind::InTask:
      return answer(responder, entry.body(ctx, *args));
    case CommandKind::Pooled:
      // Capturing by reference relies on run_blocking handing back the body's result before this
      // frame ends.
      return answer(responder, run_blocking([&]() -> Result<json> { return entry.body(ctx, *args); }));
    case CommandKind::SelfPooled:
      return answer(responder, run_blocking_bare([&]() -> Result<json> { return entry.body(ctx, *args); }));
  }
}
}  // namespace

void set_fault_reporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard lock(reporter_mutex);
  fault_reporter = std::move(reporter);
}

bool dispatch_command(const fw::App& app, fw::Invoke& invoke) {
  const CommandEntry* entry = find_command(invoke.cmd);
  if (!entry) return false;
  dispatch_entry(*entry, app, invoke);
  return true;
}

void dispatch_entry(const CommandEntry& entry_ref, const fw::App& app, fw::Invoke& invoke) {
  const CommandEntry* entry = &entry_ref;
  CommandContext ctx{app, invoke.window, invoke.webview};
  if (entry->kind == CommandKind::Inline || entry->kind == CommandKind::Synchronous) {
    try {
      run_command(*entry, std::move(ctx), invoke.args, *invoke.responder);
    } catch (...) {
      report_fault(entry->name, std::current_exception());
    }
    return;
  }
  // The task may run after the caller's invoke is gone, so it owns the context and arguments. The
  // entry is held by bare pointer and must outlive the task. The responder is copied, not moved,
  // because the refusal below still needs it.
  auto task = [entry, ctx = std::move(ctx), args = std::move(invoke.args), responder = invoke.responder]() mutable {
    try {
      run_command(*entry, std::move(ctx), args, *responder);
    } catch (...) {
      report_fault(entry->name, std::current_exception());
    }
  };
  if (!Runtime::global().spawn(std::move(task))) invoke.responder->reject("the asynchronous runtime has stopped");
}

}  // namespace qm::lib
