// quillmere-gui-probe: the program's real start-up on the GTK host, with a
// script run in the window "main" once its page has loaded. Test use only.
//   quillmere-gui-probe <script file>
// The script is the body of an async JavaScript function. Its result is
// printed as one line {"probe": <result>} on standard output, then the
// program shuts down as it does on exit and ends with code 0.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/startup.h"
#include "app/web_assets.h"
#include "framework/gtk/gtk_host.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::cerr << "usage: quillmere-gui-probe <script file>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream script;
  script << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }

  static qm::fw::App app;
  qm::app::RunOptions options;
  options.args = {argv[0]};
  options.make_host = [body = script.str()]() -> std::unique_ptr<qm::fw::Host> {
    auto host = qm::fw::GtkHost::create({.assets = qm::app::web_asset,
                                         .probe_script = body,
                                         .on_probe_result = [](const std::string& result) {
                                           std::printf("{\"probe\":%s}\n", result.c_str());
                                           std::fflush(stdout);
                                           app.exit(0);
                                         }});
    if (!host) {
      std::cerr << host.error().message << "\n";
      std::_Exit(3);
    }
    return std::move(*host);
  };
  options.on_built = [](const qm::fw::App& built) { app = built; };
  int code = qm::app::run_app(options);
  std::fflush(stdout);
  std::_Exit(code);
}
