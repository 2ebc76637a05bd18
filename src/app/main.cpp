#include "app/startup.h"
#include "app/web_assets.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/gtk/gtk_host.h"
#include "framework/headless/headless_host.h"

#include <csignal>

int main(int argc, char** argv) {
  // Writes to closed sockets and pipes fail with EPIPE instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  qm::app::RunOptions options;
  options.args.assign(argv, argv + argc);
  // Real windows when a display is there and GTK opens it; else the headless host.
  options.make_host = []() -> std::unique_ptr<qm::fw::Host> {
    if (qm::env_var("DISPLAY") || qm::env_var("WAYLAND_DISPLAY")) {
      auto gtk = qm::fw::GtkHost::create({.assets = qm::app::web_asset, .probe_script = {}, .on_probe_result = {}});
      if (gtk) return std::move(*gtk);
      qm::log_line("app", gtk.error().message + "; running without windows");
    }
    return std::make_unique<qm::fw::HeadlessHost>();
  };
  return qm::app::run_app(options);
}
