#include "app/startup.h"
#include "framework/headless/headless_host.h"

#include <csignal>

int main(int argc, char** argv) {
  // Writes to closed sockets and pipes fail with EPIPE instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  qm::app::RunOptions options;
  options.args.assign(argv, argv + argc);
  options.make_host = [] { return std::make_unique<qm::fw::HeadlessHost>(); };
  return qm::app::run_app(options);
}
