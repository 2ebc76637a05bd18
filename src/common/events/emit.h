#pragma once
// The event helpers every area uses to tell the page something. Emissions always
// happen on the main thread, in posting order; a calling worker never waits.
//   emit_safe:          broadcast to every page and native listener; failures dropped.
//   emit_safe_to_main:  to the window "main" only; tells the caller when the main
//                       thread cannot be reached, logs a failed emission.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"

namespace qm::events {

using fw::App;
using fw::json;
using AppWork = std::move_only_function<void(const App&)>;

// On the main thread: keeps a clone of the handle for queued work. Set-up then
// calls mark_main_handle_installed().
void install_main_thread_handle(const App& app);
void mark_main_handle_installed();
bool main_handle_installed();

// Runs the work on the main thread with an application handle (the installed
// one once set-up has run, else a clone carried by the item). On the main
// thread it runs before returning. Fails when the event loop is gone.
Status run_with_main_app(const App& app, AppWork work);

void emit_safe(const App& app, std::string_view event, json payload);
// Nothing, or the error text when the item could not be posted.
std::optional<std::string> emit_safe_to_main(const App& app, std::string_view event, json payload);
// Main thread: emits to the label "main"; logs a failure.
void emit_to_main(const App& app, std::string_view event, const json& payload);

}  // namespace qm::events
