// The real quillmere executable with the page it ships, under Xvfb: the page
// keeps the watchdog fed. Without heartbeats the watchdog reports a hang about
// 55 s after start (without pongs, after 26 s) and stops the program 30 s
// later; after 75 s with no report the program still runs and takes a second
// launch, and then quits on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/driver_client.h"
#include "support/process_checks.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The quillmere process that dbus-run-session started (its child of that name).
pid_t program_under(pid_t session_runner) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(session_runner) + "/task")) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "quillmere") return child;
    }
  }
  return -1;
}

TEST(ShippedApp, ThePageKeepsTheWatchdogFedAndTheProgramRunning) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  // A freeze box would block on a real dialog: a stand-in records it instead.
  test::write_executable(dir / "bin" / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$QM_BOXES\"\n", fs::perms::owner_all);
  auto options = [&] {
    return session_bus_options(dir.path(), {std::string(QUILLMERE_BUILD_DIR) + "/quillmere"},
                               {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                {"QM_BOXES", (dir / "boxes").string()}});
  };
  const auto started = std::chrono::steady_clock::now();
  DriverClient app(options());
  auto reported = [&] {
    const std::string err = app.stderr_text();
    for (const char* banner : {"APP HANG", "WEBVIEW FREEZE", "UI FREEZE", "FORCE KILL"})
      if (err.find(banner) != std::string::npos) return true;
    return fs::exists(dir / "boxes");
  };
  // Past the latest point where a missing heartbeat or pong is reported, with room for a loaded machine.
  const auto watched = started + 75s;
  while (std::chrono::steady_clock::now() < watched && process_runs(app.pid()) && !reported())
    std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(reported()) << app.stderr_text();
  const pid_t program = program_under(app.pid());
  ASSERT_GT(program, 0) << app.stderr_text();
  ASSERT_TRUE(process_runs(program));

  // It answers: a second launch is taken over by it.
  DriverClient second(options());
  EXPECT_EQ(second.wait_exit(60s), 0) << second.stderr_text();

  ASSERT_EQ(::kill(program, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60s), 0) << app.stderr_text();
  EXPECT_FALSE(reported()) << app.stderr_text();
}

}  // namespace
}  // namespace qm::test
