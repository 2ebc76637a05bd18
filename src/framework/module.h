#pragma once
// An area of the application as one value: the commands it owns, the framework
// plug-ins and URI schemes it adds, the capabilities its pages need, and the
// steps it takes at points of the program's life. A step an area does not
// have is left empty; nothing calls it.
//
// The start-up installs the modules once, in start order, before the
// application is built; steps then run over them in that order.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "framework/command.h"

namespace qm::fw {

// What a module may use before the application exists.
struct StartInputs {
  std::vector<std::string> args;  // the process's arguments, program path first
};

struct Module {
  std::string name;
  std::vector<CommandEntry> commands = {};
  // Made when the application is built, in module order.
  std::function<std::vector<Plugin>(const StartInputs&)> plugins = {};
  std::vector<std::pair<std::string, SchemeHandler>> schemes = {};
  std::vector<Capability> capabilities = {};

  // Before the application is built: process-wide wiring (nothing on screen yet).
  std::function<void(const StartInputs&)> on_start = {};
  // Inside the loop, once the windows exist and before the page runs. A failure ends start-up.
  std::function<Status(const App&)> on_setup = {};
  std::function<void(const App&)> on_ready = {};
  // The main window is asked to close: a text keeps it open (and says why).
  std::function<std::optional<std::string>(const App&)> on_close_main_requested = {};
  // Quitting without the page: record what a next start restores. Runs off the main thread.
  std::function<Status(const App&)> on_save_sessions = {};
  // The main window is gone or the program quits: end what runs on its behalf.
  std::function<void(const App&)> on_stop_sessions = {};
  // The program is about to end (asked to exit, ending, or quitting without the page):
  // give back what belongs to others.
  std::function<void(const App&)> on_release = {};
  // The loop has ended.
  std::function<void(const App&)> on_exit = {};
  // After the main window is gone: whether the program should end at once.
  std::function<bool()> exit_after_main_closed = {};
  // The program was started only to take out what it put into other programs'
  // settings. Answers one message per thing it could not take out. The plug-in
  // data folder is known only where the platform names it.
  std::function<std::vector<std::string>(const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& plugin_data_dir)>
      on_remove_integrations = {};
  // The plug-in gateway's address ("http://127.0.0.1:<port>") while it runs.
  std::function<std::optional<std::string>()> gateway_url = {};
};

using ModuleList = std::vector<Module>;

// The installed modules (shared, never changed once installed). Installing
// again replaces the list (tests do; the program installs once).
void install_modules(std::shared_ptr<const ModuleList> modules);
std::shared_ptr<const ModuleList> installed_modules();

// The steps over every installed module, in start order.
Status modules_setup(const App& app);
void modules_ready(const App& app);
std::optional<std::string> modules_close_main_requested(const App& app);
Status modules_save_sessions(const App& app);  // every module runs; the first failure is answered
void modules_stop_sessions(const App& app);
void modules_release(const App& app);
void modules_exit(const App& app);
bool modules_exit_after_main_closed();
std::optional<std::string> modules_gateway_url();

}  // namespace qm::fw
