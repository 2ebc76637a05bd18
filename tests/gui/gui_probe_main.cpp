// quillmere-gui-probe: the program's real start-up on the GTK host, with
// scripts run in the window "main". Test use only.
//   quillmere-gui-probe <script file>
// The file's script runs once the page has loaded; every line read from
// standard input afterwards is run as another script. Each is the body of an
// async JavaScript function whose result is printed as one line
// {"probe": <result>} on standard output. At the end of input the program
// shuts down as it does on exit and ends with code 0.
// With QM_PROBE_JPEG naming a file, that picture is put into the frame cache
// first and "@FRAME_ID@" in the script becomes its image id.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/startup.h"
#include "platform/outside_file.h"
#include "testing/test_frame_cache.h"
#include "shell/web_assets.h"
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

  std::string body = script.str();
  if (const char* jpeg_path = std::getenv("QM_PROBE_JPEG")) {
    auto jpeg = qm::platform::read_outside_file(jpeg_path);
    auto id = jpeg ? qm::testing::cache_frame("probe", "probe", *jpeg) : std::nullopt;
    if (!id) {
      std::cerr << "cannot cache " << jpeg_path << "\n";
      return 2;
    }
    for (size_t at = body.find("@FRAME_ID@"); at != std::string::npos; at = body.find("@FRAME_ID@", at))
      body.replace(at, 10, *id);
  }

  static qm::fw::GtkHost* host = nullptr;
  qm::app::RunOptions options;
  options.args = {argv[0]};
  options.make_host = [body]() -> std::unique_ptr<qm::fw::Host> {
    auto made = qm::fw::GtkHost::create({.assets = qm::shell::web_asset,
                                         .probe_script = body,
                                         .on_probe_result = [](const std::string& result) {
                                           std::printf("{\"probe\":%s}\n", result.c_str());
                                           std::fflush(stdout);
                                         }});
    if (!made) {
      std::cerr << made.error().message << "\n";
      std::_Exit(3);
    }
    host = made->get();
    return std::move(*made);
  };
  options.on_built = [](const qm::fw::App& app) {
    std::thread([app] {
      std::string line;
      while (std::getline(std::cin, line))
        (void)app.run_on_main_thread([line] { host->run_probe(line); });
      app.exit(0);
    }).detach();
  };
  int code = qm::app::run_app(options);
  std::fflush(stdout);
  std::_Exit(code);
}
