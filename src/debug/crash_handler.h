#pragma once
// The crash handler: every fault that nobody handled where it happened ends
// here, on the faulting thread. It gives back what belongs to others (the
// modules' release step), prints a framed report with a symbolic stack trace
// to standard error, tells the page ("app-crash") and then the user in an
// "Application Crashed" box. It does not end the process: the page's crash
// screen does, through exit_app.
//
// The sleep and the box never block the GTK main thread: a fault there leaves
// them to a helper thread, so the loop can deliver the event.
#include <string>

#include "core/fault.h"
#include "framework/app.h"

namespace qm::debug {

// The origin tag of "app-crash" reports (the page files its own under "js"
// and "unhandledrejection") and the banner's title.
inline constexpr const char* kCrashSource = "native";
inline constexpr const char* kPanicTitle = "NATIVE PANIC";
inline constexpr const char* kTestPanicMessage = "Test panic triggered — verifying crash handler works";

// Keeps a clone of the handle (dropping an earlier one) and makes the crash
// hook the process-wide fault hook, for std::terminate and the fatal signals too.
void install_crash_handler(const fw::App& app);

void crash_hook(const FaultInfo& info);

// The pieces of a report (tests check them).
std::string crash_banner(const std::string& message, const std::string& location, const std::string& stacktrace);
fw::json crash_report_json(const std::string& message, const std::string& location, const std::string& stacktrace,
                           const std::string& timestamp);
std::string crash_box_text(const std::string& message, const std::string& location);

// The body of exit_app: the modules' release step, then exit code 1.
[[noreturn]] void exit_app(const fw::App& app);

}  // namespace qm::debug
