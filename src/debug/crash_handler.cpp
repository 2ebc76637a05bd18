/*
 * Turns a fault, or a fatal signal passed on by the platform layer, into one report with a fixed
 * order of steps. Both entry points end in report_crash, which runs the modules' release step,
 * resolves the stack, prints the banner unless that is done, tells the page and then the user. The
 * shared state is the application handle stored by install_crash_handler. When it is empty or its
 * lock cannot be had, the release step and the page event are skipped, while the banner and the
 * box still go out.
 */
#include "debug/crash_handler.h"

#include <optional>
#include <thread>

#include "common/events/emit.h"
#include "core/guarded.h"
#include "core/runtime.h"
#include "core/stderr_text.h"
#include "debug/civil_time.h"
#include "debug/hang_diagnostics.h"
#include "framework/json.h"
#include "framework/module.h"
#include "platform/fatal_signals.h"
#include "platform/message_box.h"
#include "platform/process_setup.h"
#include "platform/stack_trace.h"

namespace qm::debug {
namespace {

// The character takes several bytes in UTF-8, so it is appended as a string; the string's fill
// constructor takes a single char.
const std::string kClosingLine = [] {
  std::string s;
  for (int i = 0; i < 17; ++i) s += "═";
  return s;
}();

Guarded<std::optional<fw::App>>& crash_app_handle() {
  // Never destroyed: a fault may come while static destructors run.
  static auto* handle = new Guarded<std::optional<fw::App>>();
  return *handle;
}

// Returns a copy, so the lock is free again before the caller runs the modules' release step.
std::optional<fw::App> stored_app() {
  auto handle = crash_app_handle().lock();
  if (!handle) return std::nullopt;
  return **handle;
}

void notify_user(const std::string& message, const std::string& location) {
  // Runs after the page event was emitted, which gives the page a head start on the box.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  platform::show_message_box(
      {.icon = platform::MessageBoxIcon::Error, .title = "Application Crashed", .text = crash_box_text(message, location)});
}
}  // namespace

std::string crash_banner(const std::string& message, const std::string& location, const std::string& stacktrace) {
  return "\n═══ " + std::string(kPanicTitle) + " ═══\nMessage: " + message + "\nLocation: " + location +
         "\nStacktrace:\n" + stacktrace + "\n" + kClosingLine + "\n";
}

fw::json crash_report_json(const std::string& message, const std::string& location, const std::string& stacktrace,
                           const std::string& timestamp) {
  return {{"source", kCrashSource},
          {"message", message},
          {"location", location},
          {"stacktrace", stacktrace},
          {"timestamp", timestamp}};
}

std::string crash_box_text(const std::string& message, const std::string& location) {
  std::string text = "Application crashed:\n\n" + message;
  // An empty location drops the whole "At:" paragraph instead of leaving a bare label.
  if (!location.empty()) text += "\n\nAt: " + location;
  auto dir = diagnostics_dir();
  std::string where = dir ? dir->string() + "/" : std::string("the Quillmere/logs folder of the application data");
  text += "\n\nCheck " + where + " for diagnostics.";
  return text;
}

namespace {
// The report's steps after the banner is written; `handed_on` is called once
// the page has been told, before the user is.
void report_crash(const FaultInfo& info, bool banner_written, void (*handed_on)()) {
  const std::optional<fw::App> app = stored_app();
  // Comes before the stack is resolved and printed, so trouble in those steps cannot keep the
  // modules from releasing.
  if (app) fw::modules_release(*app);

  const std::string& message = info.message;
  const std::string location = fault_location(info);
  std::string trace = platform::render_stack_trace(platform::resolve_frames(info.frames));
  // The banner puts its own line break after the trace; without this there would be a blank line
  // before the closing rule.
  if (!trace.empty() && trace.back() == '\n') trace.pop_back();
  const std::string timestamp = iso_utc(unix_now());

  if (!banner_written) write_stderr_text(crash_banner(message, location, trace));

  // The handle stays locked during the emit and is unlocked when this statement ends, before the
  // wait and the box.
  if (auto handle = crash_app_handle().lock(); handle && **handle)
    (void)events::emit_safe_to_main(***handle, "app-crash", crash_report_json(message, location, trace, timestamp));
  if (handed_on) handed_on();

  // When the process is about to end, a detached helper could die before showing the box, so the
  // reporting thread then shows it itself.
  if (app && app->on_main_thread() && !info.process_ends) {
    // Captures copies, because the helper outlives this call and the fault info it refers to.
    if (start_detached([message, location] { notify_user(message, location); })) return;
    // No helper thread: tell the user from here after all.
  }
  notify_user(message, location);
}

// A fatal signal, on the reporter thread: its handler wrote the banner, and
// the process dies by the signal once this returns.
void report_fatal_signal(const platform::FatalSignal& signal, void (*reached_page)()) {
  FaultInfo info;
  info.message = signal.message;
  info.frames = signal.frames;
  info.process_ends = true;
  report_crash(info, true, reached_page);
}
}  // namespace

void crash_hook(const FaultInfo& info) { report_crash(info, false, nullptr); }

void install_crash_handler(const fw::App& app) {
  {
    // The inner block gives the lock back before the hooks go in, and a fault from then on finds
    // the new handle.
    auto handle = crash_app_handle().lock();
    if (!handle) fault("the crash handler's application handle lock is poisoned");
    if (app) **handle = app;
    else (*handle)->reset();
  }
  set_fault_hook(crash_hook);
  install_terminate_handler();
  platform::install_fatal_signal_handlers(kPanicTitle, kClosingLine, report_fatal_signal);
}

void exit_app(const fw::App& app) {
  fw::modules_release(app);
  platform::end_process_now(1);
}

}  // namespace qm::debug
