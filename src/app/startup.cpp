#include "app/startup.h"

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/app_window_services.h"
#include "app/hooks.h"
#include "app/invoke_guard.h"
#include "common/events/emit.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/desktop/app_plugin.h"
#include "integrations/unicode_text.h"

namespace qm::app {
namespace {
constexpr const char* kWebviewArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
constexpr const char* kOverlayScrollbarFlag = "--disable-features=msEdgeFluentOverlayScrollbar";

[[noreturn]] void fatal_before_crash_handler(const std::string& message) {
  log_raw(message);
  std::_Exit(101);
}

}  // namespace

// The web view's extra arguments: append the scrollbar flag unless present.
void set_webview_arguments() {
  std::string value = env_var(kWebviewArgsVar).value_or("");
  // A value that is not text cannot be extended: it is replaced.
  if (!integrations::is_valid_utf8(value)) value.clear();
  if (value.find(kOverlayScrollbarFlag) == std::string::npos) {
    if (!value.empty()) value += ' ';
    value += kOverlayScrollbarFlag;
  }
  if (::setenv(kWebviewArgsVar, value.c_str(), 1) != 0) fatal_before_crash_handler("could not set " + std::string(kWebviewArgsVar));
}

namespace {

// Builds the context on a thread with an 8 MiB stack, as its creation needs.
fw::AppContext build_context_on_big_stack() {
  struct Job {
    fw::AppContext context;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    j->context = application_context();
    j->ok = true;
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    pthread_attr_destroy(&attr);
    fatal_before_crash_handler("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ok) fatal_before_crash_handler("the generated application context failed during creation");
  return std::move(job.context);
}
}  // namespace

std::vector<std::string> remove_agent_integrations(const std::filesystem::path& home,
                                                   const std::filesystem::path& plugin_data_dir) {
  std::vector<std::string> messages = hooks::claude_config_dirs_and_remove_agent_hooks(home);
  for (auto& m : hooks::disconnect_all_agents(plugin_data_dir)) messages.push_back(std::move(m));
  std::erase_if(messages, [](const std::string& m) { return m.empty(); });
  return messages;
}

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
  if (!home) return true;
  std::vector<std::string> messages;
  if (auto appdata = env_var("APPDATA")) {
    messages = remove_agent_integrations(*home, std::filesystem::path(*appdata) / kAppIdentifier / "plugins");
  } else {
    messages = hooks::claude_config_dirs_and_remove_agent_hooks(*home);
    std::erase_if(messages, [](const std::string& m) { return m.empty(); });
  }
  for (const auto& m : messages) log_raw("[quillmere uninstall] " + m);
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

fw::AppContext application_context() {
  fw::AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.identifier = kAppIdentifier;
  ctx.windows.push_back({.label = "main", .url = "index.html", .title = kProductName, .width = 1280, .height = 800});
  ctx.content_security_policy = content_security_policy();
  ctx.capabilities.push_back({.identifier = "default",
                              .windows = {"main", "detached-*"},
                              .permissions = {"core:default", "dialog:allow-message", "dialog:allow-open",
                                              "dialog:allow-save", "sql:allow-load", "sql:allow-execute",
                                              "sql:allow-select", "sql:allow-close"}});
  return ctx;
}

Status setup_app(fw::App& app) {
  events::install_main_thread_handle(app);
  events::mark_main_handle_installed();
  hooks::install_crash_handler(app);
  hooks::start_watchdog(app);
  hooks::write_settings_schema(app);
  hooks::start_plugins_startup_thread(app);
  hooks::set_documents_app_handle(app);
  hooks::start_scheduler(app);
  try {
    std::thread(hooks::warm_cli_bin_dir).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
  }
  for (const auto& label : app.window_labels()) hooks::apply_window_icon(app, label);
  return {};
}

void on_run_event(fw::App& app, fw::RunEvent event) {
  if (event == fw::RunEvent::ExitRequested || event == fw::RunEvent::Exit) {
    hooks::release_docked_windows(app);
    hooks::close_app_sessions(app);
  }
  if (event == fw::RunEvent::Exit) {
    hooks::wait_for_sessions_stopped();
    hooks::install_ready_update("");
  }
}

// Window events, background mode and quitting reach the other subsystems through their hooks.
static void install_app_window_services() {
  AppWindowServices services;
  services.snapshot_terminal_sessions = hooks::snapshot_terminal_sessions;
  services.stop_all_sessions = hooks::stop_all_sessions;
  services.release_docked_windows = hooks::release_docked_windows;
  services.close_app_sessions = hooks::close_app_sessions;
  services.close_dock_registry = hooks::close_dock_registry;
  services.is_update_ready = hooks::is_update_ready;
  set_app_window_services(std::move(services));
}

int run_app(const RunOptions& options) {
  const auto& args = options.args;
  if (handle_remove_integrations_option(args)) return 0;
  if (hooks::cli_print_info(args)) return 0;
  hooks::queue_first_launch(args);
  hooks::install_launcher_folder_source();
  set_webview_arguments();

  install_app_window_services();

  fw::Builder builder;
  builder.plugin(fw::app_plugin());
  if (auto p = hooks::single_instance_plugin(args)) builder.plugin(std::move(*p));
  builder.setup(setup_app);
  if (auto h = hooks::test_frame_handler()) builder.uri_scheme("test-frame", std::move(*h));
  if (auto p = hooks::shell_plugin()) builder.plugin(std::move(*p));
  if (auto p = hooks::navigation_guard_plugin()) builder.plugin(std::move(*p));
  if (auto p = hooks::dialog_plugin()) builder.plugin(std::move(*p));
  if (auto p = hooks::migration_checksums_plugin()) builder.plugin(std::move(*p));
  if (auto p = hooks::sql_plugin()) builder.plugin(std::move(*p));
  builder.invoke_handler(reject_plugin_view_invokes);
  builder.on_window_event(on_window_event);

  fw::AppContext context = build_context_on_big_stack();
  auto app = builder.build(std::move(context), options.make_host);
  if (!app) fatal_before_crash_handler("the application could not be built: " + app.error().message);
  if (options.on_built) options.on_built(*app);
  return app->run(on_run_event);
}

}  // namespace qm::app
