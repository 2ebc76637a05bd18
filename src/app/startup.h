#pragma once
// The program's spine: start-up in its fixed order, the set-up hook that starts
// the long-lived services once the loop is ready, and the tidy-up on exit.
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::app {

struct RunOptions {
  std::vector<std::string> args;  // the process's arguments, program path first
  // Makes the host once start-up decided a window will exist.
  std::function<std::unique_ptr<fw::Host>()> make_host;
  // Called with the built application before the loop runs (the driver keeps it).
  std::function<void(const fw::App&)> on_built;
  // The sign-in store the plug-ins use; the credential store when null.
  std::shared_ptr<plugins::SignInStore> sign_ins;
};

// Returns the process's exit code.
int run_app(const RunOptions& options);

// True when the arguments asked for the removal of the agent integrations; the
// removal has then been done and start-up must stop.
bool handle_remove_integrations_option(const std::vector<std::string>& args);
std::vector<std::string> remove_agent_integrations(const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& plugin_data_dir);

// Appends the overlay-scrollbar switch to the web view's extra arguments unless present.
void set_webview_arguments();

// The content-security policy of the page, directive by directive.
std::string content_security_policy();
fw::AppContext application_context();

Status setup_app(fw::App& app);
void on_run_event(fw::App& app, fw::RunEvent event);
void on_window_event(fw::App& app, const fw::WindowEvent& event);

}  // namespace qm::app
