/*
 * Carries the program from its arguments to the running event loop. run_app first serves the
 * options that end at once, then starts the modules and gathers their commands, plug-ins, URI
 * schemes and capabilities for the builder. The installed module list is used again by setup_app
 * and on_run_event for set-up, readiness, release and exit, so it has to be in place before the
 * app is built.
 */
#include "app/startup.h"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/invoke_guard.h"
#include "common/events/emit.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "lib/modules.h"
#include "platform/child_reaper.h"
#include "platform/process_setup.h"
#include "platform/quit_signals.h"
#include "shell/cli/command_line.h"
#include "shell/second_launch.h"
#include "shell/window_event_handler.h"
#include "terminal/session_observers.h"

namespace qm::app {
namespace {
constexpr const char* kWebviewArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
constexpr const char* kOverlayScrollbarFlag = "--disable-features=msEdgeFluentOverlayScrollbar";

// Flushes the log explicitly because _Exit runs no destructors or exit handlers and need not write
// out buffered output.
[[noreturn]] void fatal_before_crash_handler(const std::string& message) {
  log_raw(message);
  (void)flush_log();
  std::_Exit(101);
}

}  // namespace

// The web view's extra arguments: append the scrollbar flag unless present.
void set_webview_arguments() {
  std::string value = env_var(kWebviewArgsVar).value_or("");
  // A value that is not text cannot be extended: it is replaced.
  if (!is_valid_utf8(value)) value.clear();
  // Looking for the flag first makes a repeated call harmless. A value of "--foo" becomes "--foo",
  // a space and the flag; an empty value becomes the flag alone, with no leading space.
  if (value.find(kOverlayScrollbarFlag) == std::string::npos) {
    if (!value.empty()) value += ' ';
    value += kOverlayScrollbarFlag;
  }
  if (!platform::set_env_var(kWebviewArgsVar, value)) fatal_before_crash_handler("could not set " + std::string(kWebviewArgsVar));
}

namespace {

// Builds the context on a thread with an 8 MiB stack, as its creation needs.
fw::AppContext build_context_on_big_stack() {
  fw::AppContext context;
  // Tells a thread that ran but did not finish the context from one that could not be created,
  // which the status reports. Both are fatal.
  bool made = false;
  auto status = platform::run_with_stack_size(8u * 1024 * 1024, [&] {
    context = application_context();
    made = true;
  });
  if (!status) fatal_before_crash_handler("unable to create thread with 8MiB stack");
  if (!made) fatal_before_crash_handler("the generated application context failed during creation");
  return context;
}
}  // namespace

// Asks the modules in list order and joins their messages into one list. Empty messages are
// dropped at the end, so the caller can print each one as it stands.
std::vector<std::string> remove_agent_integrations(const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& plugin_data_dir) {
  std::vector<std::string> messages;
  auto modules = lib::application_modules();
  for (const auto& m : modules) {
    if (!m.on_remove_integrations) continue;
    for (auto& message : m.on_remove_integrations(home, plugin_data_dir)) messages.push_back(std::move(message));
  }
  std::erase_if(messages, [](const std::string& m) { return m.empty(); });
  return messages;
}

// Returns true when the option was given, even if nothing could be removed, because the caller
// must then end instead of starting the application.
bool handle_remove_integrations_option(const std::vector<std::string>& args) {
  bool asked = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--remove-agent-integrations") {
      asked = true;
      break;
    }
  }
  if (!asked) return false;
  auto home = detect_home();
  // Without a home folder there is nothing to clean, but the option still counts as handled.
  if (!home) return true;
  // Stays empty when the data folder cannot be found; the modules are still asked and receive no
  // folder.
  std::optional<std::filesystem::path> plugin_data_dir;
  // Resolved as the commands resolve it, so the bridge is found on every platform.
  if (auto base = app_data_dir()) plugin_data_dir = *base / "plugins";
  for (const auto& m : remove_agent_integrations(*home, plugin_data_dir)) log_raw("[quillmere uninstall] " + m);
  return true;
}

std::string content_security_policy() {
  return "default-src 'self'; "
         "connect-src ipc: http://ipc.localhost; "
         "img-src 'self' asset: data: blob: https: test-frame: http://test-frame.localhost; "
         "style-src 'self' 'unsafe-inline'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "font-src 'self' asset: data:; "
         "frame-src 'self' data: blob: http://127.0.0.1:* http://localhost:* http://*.localhost:*; "
         "media-src 'self' data: blob:; "
         "worker-src 'self' blob:; "
         "object-src 'none'; "
         "base-uri 'self'; "
         "form-action 'none'";
}

// Leaves the capabilities unset; run_app fills them from the modules afterwards.
fw::AppContext application_context() {
  fw::AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.identifier = kAppIdentifier;
  ctx.windows.push_back({.label = "main",
                         .url = "index.html",
                         .title = kProductName,
                         .width = 1280,
                         .height = 800,
                         .additional_browser_args =
                             "--disable-features=msWebOOUI,msPdfOOUI --autoplay-policy=no-user-gesture-required"});
  ctx.content_security_policy = content_security_policy();
  return ctx;
}

// The main-thread handle is installed and marked before the modules' set-up, so code run there
// already finds it. The modules' status is the result of the whole set-up.
Status setup_app(fw::App& app) {
  events::install_main_thread_handle(app);
  events::mark_main_handle_installed();
  return fw::modules_setup(app);
}

// Release runs for both ExitRequested and Exit, so a quit that delivers both calls it twice and
// releasing must tolerate that. On Exit it comes before modules_exit.
void on_run_event(fw::App& app, fw::RunEvent event) {
  if (event == fw::RunEvent::Ready) fw::modules_ready(app);
  if (event == fw::RunEvent::ExitRequested || event == fw::RunEvent::Exit) fw::modules_release(app);
  if (event == fw::RunEvent::Exit) fw::modules_exit(app);
}

void on_window_event(fw::App& app, const fw::WindowEvent& event) { shell::handle_window_event(app, event); }

int run_app(const RunOptions& options) {
  const auto& args = options.args;
  // The removal option is served before anything else, so an uninstall neither queues a launch nor
  // starts a module.
  if (handle_remove_integrations_option(args)) return 0;
  if (shell::cli_print_info(args)) return 0;
  shell::queue_first_launch(args);
  set_webview_arguments();
  // Before any child starts: what a job's process leaves behind comes back to us.
  if (auto reaper = become_child_subreaper(); !reaper)
    log_line("app", "processes that leave a job will not end with it: " + reaper.error().message);

  fw::StartInputs inputs{.args = args};
  // The list is shared and const: the framework gets the same modules that the loops below walk,
  // and neither side can change them.
  auto modules = std::make_shared<const fw::ModuleList>(options.sign_ins ? lib::application_modules(options.sign_ins)
                                                                         : lib::application_modules());
  auto table = lib::merge_commands(*modules);
  // A failed merge ends the program here, before any module's on_start has run.
  if (!table) fatal_before_crash_handler("the application could not be built: " + table.error().message);
  lib::install_command_table(std::move(*table));
  fw::install_modules(modules);
  for (const auto& m : *modules)
    if (m.on_start) m.on_start(inputs);
  // Terminal observers are complete once every module has started.
  terminal::freeze_session_observers();

  fw::Builder builder;
  builder.setup(setup_app);
  // Plug-ins are registered in module order, and within a module in the order it lists them, so
  // reordering the module list also reorders them.
  for (const auto& m : *modules) {
    if (m.plugins)
      for (auto& p : m.plugins(inputs)) builder.plugin(std::move(p));
    for (const auto& [scheme, handler] : m.schemes) builder.uri_scheme(scheme, handler);
  }
  // The guard is installed as the handler itself, so refusals are decided before a command is
  // dispatched.
  builder.invoke_handler(handle_app_invoke);
  builder.on_window_event(on_window_event);

  fw::AppContext context = build_context_on_big_stack();
  // Has to be filled in before the context is moved into build on the next line.
  context.capabilities = lib::merge_capabilities(*modules);
  auto app = builder.build(std::move(context), options.make_host);
  if (!app) fatal_before_crash_handler("the application could not be built: " + app.error().message);
  // This instance runs (a second launch has handed over and ended by now): a
  // signal to quit from here on waits for the quit path that set-up installs.
  if (auto caught = platform::catch_quit_signals(); !caught)
    log_line("app", "quit signals will end the program at once: " + caught.error().message);
  // Runs after a successful build and before the event loop starts, the caller's last chance to
  // reach the app before run takes over.
  if (options.on_built) options.on_built(*app);
  return app->run(on_run_event);
}

}  // namespace qm::app
