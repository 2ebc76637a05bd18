/*
 * Prepares the process and chooses between real windows and the headless host, then leaves the
 * rest to run_app, whose result becomes the exit code.
 */
#include "app/startup.h"
#include "shell/web_assets.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/gtk/gtk_host.h"
#include "framework/headless/headless_host.h"

#include "platform/process_setup.h"

int main(int argc, char** argv) {
  qm::platform::ignore_sigpipe();
  qm::platform::keep_freed_memory_returnable();
  qm::app::RunOptions options;
  // The program name stays at index 0, which is why the option scan in startup.cpp begins at 1.
  options.args.assign(argv, argv + argc);
  // Real windows when a display is there and GTK opens it; else the headless host.
  options.make_host = []() -> std::unique_ptr<qm::fw::Host> {
    // A variable that is set but empty counts as unset.
    auto set = [](const char* name) { return !qm::env_var(name).value_or("").empty(); };
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
      // A failure to open GTK is logged and falls through to the headless host below, so a display
      // that cannot be used does not stop the program.
      auto gtk = qm::fw::GtkHost::create({.assets = qm::shell::web_asset, .probe_script = {}, .on_probe_result = {}});
      if (gtk) return std::move(*gtk);
      qm::log_line("app", gtk.error().message + "; running without windows");
    } else {
      qm::log_line("app", "no display (DISPLAY and WAYLAND_DISPLAY are unset): running headless, without windows");
    }
    return std::make_unique<qm::fw::HeadlessHost>();
  };
  return qm::app::run_app(options);
}
